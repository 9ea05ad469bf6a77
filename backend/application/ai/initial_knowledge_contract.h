#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "application/ai/json_contracts.h"
#include "common/schema/schema.h"

// The JSON contract of the initial story knowledge of a new book: a locked
// premise and up to 50 core facts.
namespace vellumor::ai {

struct LlmInitialKnowledgeFact {
  std::string id;         // 1..256 characters
  std::string subject;    // at most 4000 characters
  std::string predicate;  // at most 512 characters
  std::string obj;        // at most 4000; the answer calls it "object" (or "obj")
  std::string note;       // at most 4000 characters
};

struct LlmInitialKnowledgePayload {
  static constexpr std::string_view kSchemaName = "LlmInitialKnowledgePayload";
  static constexpr std::size_t kMaxFacts = 50;

  std::string premise_lock;  // at most 4000 characters
  std::vector<LlmInitialKnowledgeFact> facts;

  // Extra members forbidden at both levels; a fact's "object" may also come
  // as "obj".
  static const schema::Schema& schema();
  // The JSON Schema of schema(), for the model.
  static const nlohmann::ordered_json& json_schema();
  static SchemaValidation<LlmInitialKnowledgePayload> validate(
      const nlohmann::ordered_json& object);
  static LlmInitialKnowledgePayload from_validated(const nlohmann::ordered_json& value);
};

ContractParse<LlmInitialKnowledgePayload> parse_initial_knowledge_llm_response(
    std::string_view raw);

// The whole-replacement map the knowledge service accepts: version,
// premise_lock, chapters (empty) and facts, each fact with id, subject,
// predicate, object, chapter_id (null), note and `source_type` — the last two
// never taken from the model.
nlohmann::ordered_json to_knowledge_service_update_dict(
    const LlmInitialKnowledgePayload& payload, int version = 1,
    std::string_view source_type = "ai_generated");

// Function-tool description "submit_initial_knowledge".
nlohmann::ordered_json initial_knowledge_openai_function_tool();

// The system text of the prompt node "knowledge-initial". No system text of this
// contract is written in code: throws PromptTemplateUnavailable when the
// prompt library cannot be read or the text is missing or blank.
std::string build_initial_knowledge_system_prompt();

}  // namespace vellumor::ai
