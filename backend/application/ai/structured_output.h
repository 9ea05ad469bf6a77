#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/schema/validation.h"
#include "infrastructure/llm_json/llm_json_parse.h"

// The three steps the structured-JSON loop is made of, offered on their own
// too: cleaning a raw answer, parsing it into an object with repair
// fall-backs, and checking the object against a contract schema.
//
// A contract schema is a type `Schema` with
//   static constexpr std::string_view kSchemaName;           // for trace spans
//   static const schema::Schema& schema();                    // the rule, in the shared schema
//   layer static const nlohmann::ordered_json& json_schema();       // its JSON Schema (for the
//   model) static SchemaValidation<Schema> validate(const nlohmann::ordered_json& object);
namespace vellumor::ai {

// Retries after the first call: LLM_MAX_TOTAL_ATTEMPTS - 1.
inline constexpr int DEFAULT_MAX_RETRIES = llm_json::LLM_MAX_TOTAL_ATTEMPTS - 1;

// Validation reports at most this many problems.
inline constexpr std::size_t kMaxSchemaErrors = 12;

// What a schema's `validate` gives: the instance, or the problems.
template <class Schema>
struct SchemaValidation {
  std::optional<Schema> instance;
  std::vector<schema::Issue> issues;  // empty when `instance` is set
};

// What validate_json_schema gives: the instance, or at most kMaxSchemaErrors
// error texts "path/with/positions: message".
template <class Schema>
struct SchemaCheck {
  std::optional<Schema> instance;
  std::vector<std::string> errors;
};

// strip_reasoning_artifacts, then strip_json_fences.
std::string sanitize_llm_output(std::string_view raw);

// Strict parse, then the tolerant repairer on the whole text, then both on
// the slice from the first "{" to the last "}". Gives the object, or nothing
// with the errors of the first two steps. Never throws on bad input.
llm_json::LlmJsonParse parse_and_repair_json(std::string_view cleaned);

// "facts/0/id: String should have at least 1 character": the location
// joined with "/" (list positions as decimal numbers), ": " and the message.
std::string format_issue(const schema::Issue& issue);

// The first kMaxSchemaErrors problems as texts; `fallback` (the whole
// validation error) when a failure came without problems.
std::vector<std::string> format_schema_errors(const std::vector<schema::Issue>& issues,
                                              const std::string& fallback);

template <class Schema>
SchemaCheck<Schema> validate_json_schema(const nlohmann::ordered_json& object) {
  SchemaValidation<Schema> validation = Schema::validate(object);
  if (validation.instance) return SchemaCheck<Schema>{std::move(validation.instance), {}};
  std::string whole_error(Schema::kSchemaName);
  whole_error.append(" validation failed");
  return SchemaCheck<Schema>{std::nullopt, format_schema_errors(validation.issues, whole_error)};
}

}  // namespace vellumor::ai
