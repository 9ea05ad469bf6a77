#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

// Checking a model's JSON answer against the JSON Schema that describes its
// contract, so one schema value serves both as the description sent to the
// model (function tool, response format) and as the rule the answer must
// meet. Handles the subset the contracts use: "type" (object, array, string,
// number, integer, boolean), "properties" (checked in schema order),
// "required", "additionalProperties" (false forbids extra members; otherwise
// they are ignored), "items", "minItems" / "maxItems", "minLength" /
// "maxLength" (code points), "minimum" / "maximum". Pure and thread-safe.
namespace vellumor::ai {

// One problem: where it is (member names and list positions, outermost
// first) and what is wrong.
struct SchemaIssue {
  std::vector<std::string> location;
  std::string message;

  bool operator==(const SchemaIssue&) const = default;
};

// The problems of `value` against `schema`, in the order the check meets
// them: members in schema order (nested values depth first), then extra
// members in answer order. Empty when the value fits.
std::vector<SchemaIssue> check_against_schema(const nlohmann::ordered_json& value,
                                              const nlohmann::ordered_json& schema);

// "facts/0/id: String should have at least 1 character".
std::string format_issue(const SchemaIssue& issue);

}  // namespace vellumor::ai
