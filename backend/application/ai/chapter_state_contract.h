#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "application/ai/json_contracts.h"
#include "common/schema/schema.h"
#include "domain/chapter/chapter_state.h"

// The JSON contract of the state extracted from a written chapter: nine
// arrays of free objects, nothing else at the root.
namespace vellumor::ai {

struct ChapterStateLlmPayload {
  static constexpr std::string_view kSchemaName = "ChapterStateLlmPayload";
  static constexpr std::size_t kMaxItems = 500;

  std::vector<nlohmann::ordered_json> new_characters;
  std::vector<nlohmann::ordered_json> character_actions;
  std::vector<nlohmann::ordered_json> relationship_changes;
  std::vector<nlohmann::ordered_json> foreshadowing_planted;
  std::vector<nlohmann::ordered_json> foreshadowing_resolved;
  std::vector<nlohmann::ordered_json> events;
  std::vector<nlohmann::ordered_json> timeline_events;
  std::vector<nlohmann::ordered_json> advanced_storylines;
  std::vector<nlohmann::ordered_json> new_storylines;

  // Each member a list of objects, at most kMaxItems, empty by default;
  // extra members forbidden.
  static const schema::Schema& schema();
  // The JSON Schema of schema(), for the model.
  static const nlohmann::ordered_json& json_schema();
  static SchemaValidation<ChapterStateLlmPayload> validate(const nlohmann::ordered_json& object);
  static ChapterStateLlmPayload from_validated(const nlohmann::ordered_json& value);
};

ContractParse<ChapterStateLlmPayload> parse_chapter_state_llm_response(std::string_view raw);

// The domain value with the nine lists, each element a copy of the object.
domain::ChapterState chapter_state_payload_to_domain(const ChapterStateLlmPayload& payload);

// Nine empty lists: the safe fall-back when the contract is not met.
domain::ChapterState empty_chapter_state();

// Function-tool description "submit_chapter_state_extraction".
nlohmann::ordered_json chapter_state_openai_function_tool();

// The system text of the prompt node "chapter-state-extraction". No system text of this
// contract is written in code: throws PromptTemplateUnavailable when the
// prompt library cannot be read or the text is missing or blank.
std::string build_chapter_state_extraction_system_prompt();

}  // namespace vellumor::ai
