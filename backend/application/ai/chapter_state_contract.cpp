#include "application/ai/chapter_state_contract.h"

#include <array>
#include <utility>

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;
using Facts = std::vector<ordered_json> ChapterStateLlmPayload::*;

constexpr char kToolName[] = "submit_chapter_state_extraction";
constexpr char kToolDescription[] =
    "提交从章节正文中抽取的结构化状态；根对象只能包含约定的九个数组字段，不得包含其他字段。";

constexpr std::array<std::pair<const char*, Facts>, 9> kMembers = {{
    {"new_characters", &ChapterStateLlmPayload::new_characters},
    {"character_actions", &ChapterStateLlmPayload::character_actions},
    {"relationship_changes", &ChapterStateLlmPayload::relationship_changes},
    {"foreshadowing_planted", &ChapterStateLlmPayload::foreshadowing_planted},
    {"foreshadowing_resolved", &ChapterStateLlmPayload::foreshadowing_resolved},
    {"events", &ChapterStateLlmPayload::events},
    {"timeline_events", &ChapterStateLlmPayload::timeline_events},
    {"advanced_storylines", &ChapterStateLlmPayload::advanced_storylines},
    {"new_storylines", &ChapterStateLlmPayload::new_storylines},
}};

}  // namespace

const ordered_json& ChapterStateLlmPayload::json_schema() {
  static const ordered_json schema = [] {
    ordered_json properties = ordered_json::object();
    for (const auto& [name, member] : kMembers) {
      properties[name] = {{"type", "array"},
                          {"items", {{"type", "object"}, {"additionalProperties", true}}},
                          {"maxItems", kMaxItems},
                          {"default", ordered_json::array()}};
    }
    return ordered_json{{"title", kSchemaName},
                        {"type", "object"},
                        {"properties", std::move(properties)},
                        {"additionalProperties", false}};
  }();
  return schema;
}

SchemaValidation<ChapterStateLlmPayload> ChapterStateLlmPayload::validate(const ordered_json& object) {
  std::vector<SchemaIssue> issues = check_against_schema(object, json_schema());
  if (!issues.empty()) return {std::nullopt, std::move(issues)};
  ChapterStateLlmPayload payload;
  for (const auto& [name, member] : kMembers) {
    const auto found = object.find(name);
    if (found == object.end()) continue;
    payload.*member = found->get<std::vector<ordered_json>>();
  }
  return {std::move(payload), {}};
}

ContractParse<ChapterStateLlmPayload> parse_chapter_state_llm_response(std::string_view raw) {
  return parse_contract_response<ChapterStateLlmPayload>(raw);
}

domain::ChapterState chapter_state_payload_to_domain(const ChapterStateLlmPayload& payload) {
  domain::ChapterState state;
  state.new_characters = payload.new_characters;
  state.character_actions = payload.character_actions;
  state.relationship_changes = payload.relationship_changes;
  state.foreshadowing_planted = payload.foreshadowing_planted;
  state.foreshadowing_resolved = payload.foreshadowing_resolved;
  state.events = payload.events;
  state.timeline_events = payload.timeline_events;
  state.advanced_storylines = payload.advanced_storylines;
  state.new_storylines = payload.new_storylines;
  return state;
}

domain::ChapterState empty_chapter_state() { return domain::ChapterState{}; }

ordered_json chapter_state_openai_function_tool() {
  return openai_function_tool(kToolName, kToolDescription, ChapterStateLlmPayload::json_schema());
}

}  // namespace vellumor::ai
