/*
 * Turns a model's answer about a chapter into nine lists of JSON objects and then into the domain
 * state. One table pairs each JSON name with the payload member it fills; the schema builder and
 * from_validated both loop over it, so the accepted names and the names read stay the same. The
 * schema is also converted to the JSON Schema that goes out in the function tool. The copy to the
 * domain value lists its fields by hand and does not use the table.
 */
#include "application/ai/chapter_state_contract.h"

#include <array>
#include <utility>

#include "common/schema/json_schema.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;
using Facts = std::vector<ordered_json> ChapterStateLlmPayload::*;

constexpr char kChapterStateToolName[] = "submit_chapter_state_extraction";
constexpr char kChapterStateToolDescription[] =
    "提交从章节正文中抽取的结构化状态；根对象只能包含约定的九个数组字段，不得包含其他字段。";

// A new list needs a row here and a larger array size. If the size exceeds the rows, the spare
// entries hold null names and null member pointers, which the loops below would use.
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

schema::Schema build_chapter_state_schema() {
  std::vector<schema::Field> fields;
  for (const auto& [name, member] : kMembers) {
    fields.push_back({name, schema::list(schema::dict())
                                .max_length(ChapterStateLlmPayload::kMaxItems)
                                .default_value(ordered_json::array())});
  }
  return schema::object(std::string(ChapterStateLlmPayload::kSchemaName), std::move(fields))
      .extra(schema::Extra::kForbid);
}

}  // namespace

const schema::Schema& ChapterStateLlmPayload::schema() {
  static const auto kSchema = build_chapter_state_schema();
  return kSchema;
}

const ordered_json& ChapterStateLlmPayload::json_schema() {
  // Converted on the first call and kept; initialization of a static local is thread-safe, and
  // calling schema() here makes sure the schema is built first.
  static const ordered_json kJsonSchema = vellumor::schema::to_json_schema(schema());
  return kJsonSchema;
}

SchemaValidation<ChapterStateLlmPayload> ChapterStateLlmPayload::validate(
    const ordered_json& object) {
  return validate_payload<ChapterStateLlmPayload>(object);
}

// Expects a value that already passed the schema with its defaults filled in: at() throws on an
// absent name, so an omitted list must be present as an empty array by now.
ChapterStateLlmPayload ChapterStateLlmPayload::from_validated(const ordered_json& value) {
  ChapterStateLlmPayload payload;
  for (const auto& [name, member] : kMembers)
    payload.*member = value.at(name).get<std::vector<ordered_json>>();
  return payload;
}

ContractParse<ChapterStateLlmPayload> parse_chapter_state_llm_response(std::string_view raw) {
  return parse_contract_response<ChapterStateLlmPayload>(raw);
}

// A list forgotten here would still compile and reach the domain state empty, so a new payload
// member needs its own line.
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
  return openai_function_tool(kChapterStateToolName, kChapterStateToolDescription,
                              ChapterStateLlmPayload::json_schema());
}

std::string build_chapter_state_extraction_system_prompt() {
  return infrastructure::prompts::get_required_prompt_system("chapter-state-extraction");
}

}  // namespace vellumor::ai
