#pragma once

#include <string>
#include <vector>

namespace vellumor::infrastructure::prompts {

// What one render of a prompt (system and user template) returns.
struct RenderResult {
  std::string system;
  std::string user;
  bool success = true;  // false only when schema validation failed
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> missing_variables;   // names whose placeholder is still in the output
  std::vector<std::string> rendered_variables;  // names that were filled
  std::vector<std::string>
      missing_required;  // required names without a usable value (schemas only)
};

// The result of checking values against variable schemas.
struct ValidationResult {
  bool is_valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;  // this engine never adds one
  std::vector<std::string> missing_required;
  std::vector<std::string> type_mismatches;  // messages of values of the wrong type
};

}  // namespace vellumor::infrastructure::prompts
