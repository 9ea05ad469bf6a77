#include "application/ai/initial_knowledge_contract.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

constexpr char kToolName[] = "submit_initial_knowledge";
constexpr char kToolDescription[] =
    "提交初始故事知识：梗概锁定 premise_lock 与核心 facts。禁止包含 provenance、source_type、"
    "chapter_element_id；仅允许契约内字段。";

ordered_json text_schema(int max_length) {
  return {{"type", "string"}, {"maxLength", max_length}, {"default", ""}};
}

// The model may name a fact's object "obj"; the schema knows it as "object".
ordered_json with_object_alias_resolved(const ordered_json& object) {
  const auto facts = object.find("facts");
  if (facts == object.end() || !facts->is_array()) return object;
  ordered_json prepared = object;
  for (ordered_json& fact : prepared["facts"]) {
    if (!fact.is_object() || !fact.contains("obj")) continue;
    if (!fact.contains("object")) fact["object"] = fact["obj"];
    fact.erase("obj");
  }
  return prepared;
}

}  // namespace

const ordered_json& LlmInitialKnowledgePayload::json_schema() {
  static const ordered_json schema = [] {
    ordered_json fact = {{"title", "LlmInitialKnowledgeFact"},
                         {"type", "object"},
                         {"properties",
                          {{"id", {{"type", "string"}, {"minLength", 1}, {"maxLength", 256}}},
                           {"subject", text_schema(4000)},
                           {"predicate", text_schema(512)},
                           {"object", text_schema(4000)},
                           {"note", text_schema(4000)}}},
                         {"required", ordered_json::array({"id"})},
                         {"additionalProperties", false}};
    return ordered_json{{"title", kSchemaName},
                        {"type", "object"},
                        {"properties",
                         {{"premise_lock", text_schema(4000)},
                          {"facts",
                           {{"type", "array"},
                            {"items", std::move(fact)},
                            {"maxItems", kMaxFacts},
                            {"default", ordered_json::array()}}}}},
                        {"additionalProperties", false}};
  }();
  return schema;
}

SchemaValidation<LlmInitialKnowledgePayload> LlmInitialKnowledgePayload::validate(
    const ordered_json& object) {
  const ordered_json prepared = with_object_alias_resolved(object);
  std::vector<SchemaIssue> issues = check_against_schema(prepared, json_schema());
  if (!issues.empty()) return {std::nullopt, std::move(issues)};
  LlmInitialKnowledgePayload payload;
  payload.premise_lock = prepared.value("premise_lock", "");
  if (prepared.contains("facts")) {
    for (const ordered_json& fact : prepared["facts"]) {
      payload.facts.push_back(LlmInitialKnowledgeFact{fact.value("id", ""), fact.value("subject", ""),
                                                      fact.value("predicate", ""), fact.value("object", ""),
                                                      fact.value("note", "")});
    }
  }
  return {std::move(payload), {}};
}

ContractParse<LlmInitialKnowledgePayload> parse_initial_knowledge_llm_response(std::string_view raw) {
  return parse_contract_response<LlmInitialKnowledgePayload>(raw);
}

ordered_json to_knowledge_service_update_dict(const LlmInitialKnowledgePayload& payload, int version,
                                              std::string_view source_type) {
  ordered_json facts = ordered_json::array();
  for (const LlmInitialKnowledgeFact& fact : payload.facts) {
    facts.push_back({{"id", fact.id},
                     {"subject", fact.subject},
                     {"predicate", fact.predicate},
                     {"object", fact.obj},
                     {"chapter_id", nullptr},
                     {"note", fact.note},
                     {"source_type", source_type}});
  }
  return {{"version", version},
          {"premise_lock", payload.premise_lock},
          {"chapters", ordered_json::array()},
          {"facts", std::move(facts)}};
}

ordered_json initial_knowledge_openai_function_tool() {
  return openai_function_tool(kToolName, kToolDescription, LlmInitialKnowledgePayload::json_schema());
}

}  // namespace vellumor::ai
