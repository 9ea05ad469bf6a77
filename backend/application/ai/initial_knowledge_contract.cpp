/*
 * Defines how a model's premise and core facts for a story are accepted and handed on. The schema
 * built here supplies the JSON Schema of the function tool, and from_validated turns an accepted
 * value into the payload. to_knowledge_service_update_dict then lays the payload out as a full
 * update, adding the members the model may not set, such as source_type, from its arguments and
 * constants.
 */
#include "application/ai/initial_knowledge_contract.h"

#include "common/schema/json_schema.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

constexpr char kInitialKnowledgeToolName[] = "submit_initial_knowledge";
constexpr char kInitialKnowledgeToolDescription[] =
    "提交初始故事知识：梗概锁定 premise_lock 与核心 facts。禁止包含 provenance、source_type、"
    "chapter_element_id；仅允许契约内字段。";

// An optional text: leaving it out is allowed and stands for an empty string. A fact's id is built
// without this helper, so it has no default and needs at least one character.
schema::Schema text_member(std::size_t max_length) {
  return schema::string().max_length(max_length).default_value("");
}

schema::Schema build_initial_knowledge_schema() {
  // from_validated reads the name "object" alone, so an answer that wrote "obj" must have been
  // brought to that name before it gets there.
  const schema::Schema fact =
      schema::object("LlmInitialKnowledgeFact",
                     {
                         {"id", schema::string().min_length(1).max_length(256)},
                         {"subject", text_member(4000)},
                         {"predicate", text_member(512)},
                         {"object", text_member(4000).also_accepts("obj")},
                         {"note", text_member(4000)},
                     })
          .extra(schema::Extra::kForbid);
  return schema::object(std::string(LlmInitialKnowledgePayload::kSchemaName),
                        {
                            {"premise_lock", text_member(4000)},
                            {"facts", schema::list(fact)
                                          .max_length(LlmInitialKnowledgePayload::kMaxFacts)
                                          .default_value(ordered_json::array())},
                        })
      .extra(schema::Extra::kForbid);
}

}  // namespace

const schema::Schema& LlmInitialKnowledgePayload::schema() {
  static const auto kSchema = build_initial_knowledge_schema();
  return kSchema;
}

const ordered_json& LlmInitialKnowledgePayload::json_schema() {
  // Converted once on the first call; later calls return a reference to the same object.
  static const ordered_json kJsonSchema = vellumor::schema::to_json_schema(schema());
  return kJsonSchema;
}

SchemaValidation<LlmInitialKnowledgePayload> LlmInitialKnowledgePayload::validate(
    const ordered_json& object) {
  return validate_payload<LlmInitialKnowledgePayload>(object);
}

// Needs a value that passed the schema with defaults filled in, because at() throws on an absent
// member and get() on a wrong type.
LlmInitialKnowledgePayload LlmInitialKnowledgePayload::from_validated(const ordered_json& value) {
  LlmInitialKnowledgePayload payload;
  payload.premise_lock = value.at("premise_lock").get<std::string>();
  for (const ordered_json& fact : value.at("facts")) {
    // Aggregate initialization goes by position and the five members are all strings, so this
    // order must follow the struct; a swap would compile unnoticed.
    payload.facts.push_back(LlmInitialKnowledgeFact{
        fact.at("id").get<std::string>(), fact.at("subject").get<std::string>(),
        fact.at("predicate").get<std::string>(), fact.at("object").get<std::string>(),
        fact.at("note").get<std::string>()});
  }
  return payload;
}

ContractParse<LlmInitialKnowledgePayload> parse_initial_knowledge_llm_response(
    std::string_view raw) {
  return parse_contract_response<LlmInitialKnowledgePayload>(raw);
}

ordered_json to_knowledge_service_update_dict(const LlmInitialKnowledgePayload& payload,
                                              int version, std::string_view source_type) {
  // Starting from array() makes a payload without facts yield [] instead of null.
  ordered_json facts = ordered_json::array();
  for (const LlmInitialKnowledgeFact& fact : payload.facts) {
    // A fact with id "f1" and obj "x" becomes {"id": "f1", ..., "object": "x", "chapter_id": null,
    // ...}: the struct's obj returns to its JSON name here.
    facts.push_back({{"id", fact.id},
                     {"subject", fact.subject},
                     {"predicate", fact.predicate},
                     {"object", fact.obj},
                     {"chapter_id", nullptr},
                     {"note", fact.note},
                     {"source_type", source_type}});
  }
  // The braces form an object because each inner list is a pair whose first element is a string.
  // The version is passed through unchecked.
  return {{"version", version},
          {"premise_lock", payload.premise_lock},
          {"chapters", ordered_json::array()},
          {"facts", std::move(facts)}};
}

ordered_json initial_knowledge_openai_function_tool() {
  return openai_function_tool(kInitialKnowledgeToolName, kInitialKnowledgeToolDescription,
                              LlmInitialKnowledgePayload::json_schema());
}

std::string build_initial_knowledge_system_prompt() {
  return infrastructure::prompts::get_required_prompt_system("knowledge-initial");
}

}  // namespace vellumor::ai
