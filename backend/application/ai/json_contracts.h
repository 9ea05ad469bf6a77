#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ai/structured_output.h"
#include "infrastructure/llm_json/llm_json_parse.h"

// What the three JSON contracts (chapter state, initial knowledge, tension
// scoring) share: reading a raw answer into a validated payload, and the
// function-tool description of a contract.
namespace vellumor::ai {

// A payload, or nothing with error texts. Never both.
template <class Payload>
struct ContractParse {
  std::optional<Payload> payload;
  std::vector<std::string> errors;
};

// Joins the first kMaxSchemaErrors problems with "; " into one text;
// `fallback` when there are none.
std::string join_schema_issues(const std::vector<schema::Issue>& issues,
                               const std::string& fallback);

// The payload of a valid object, or the problems, from the payload's schema
// (`Payload::schema()`) and its conversion of the validated value
// (`Payload::from_validated`, which sees every default filled in).
template <class Payload>
SchemaValidation<Payload> validate_payload(const nlohmann::ordered_json& object) {
  schema::Outcome outcome = schema::validate(Payload::schema(), object);
  if (!outcome.ok()) return SchemaValidation<Payload>{std::nullopt, std::move(outcome.issues)};
  return SchemaValidation<Payload>{Payload::from_validated(outcome.value), {}};
}

// parse_llm_json_to_dict, then the payload's schema (of the object inside a
// single wrapper key when the whole answer fails it). A parse failure passes
// its error texts on; a validation failure gives exactly one text.
template <class Payload>
ContractParse<Payload> parse_contract_response(std::string_view raw) {
  llm_json::LlmJsonParse parsed = llm_json::parse_llm_json_to_dict(raw);
  if (!parsed.value) return ContractParse<Payload>{std::nullopt, std::move(parsed.errors)};
  SchemaValidation<Payload> validation = Payload::validate(*parsed.value);
  if (validation.instance) return ContractParse<Payload>{std::move(validation.instance), {}};
  // A model may wrap the asked-for object in one extra object ({"result":
  // {...}}): the object inside is read when it is the contract's.
  if (parsed.value->is_object() && parsed.value->size() == 1 &&
      parsed.value->begin().value().is_object()) {
    SchemaValidation<Payload> inner = Payload::validate(parsed.value->begin().value());
    if (inner.instance) return ContractParse<Payload>{std::move(inner.instance), {}};
  }
  std::string whole_error(Payload::kSchemaName);
  whole_error.append(" validation failed");
  return ContractParse<Payload>{std::nullopt, {join_schema_issues(validation.issues, whole_error)}};
}

// {"type": "function", "function": {"name", "description", "parameters"}},
// `parameters` being the JSON Schema of the payload.
nlohmann::ordered_json openai_function_tool(std::string_view name, std::string_view description,
                                            const nlohmann::ordered_json& parameters);

}  // namespace vellumor::ai
