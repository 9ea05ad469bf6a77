#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "domain/workflow/run_records.h"

// The check of a template an author writes for a node: injection patterns,
// the node type's allow-list of variables (any "custom_" name passes) and a
// length limit. It never fails; it reports.
namespace vellumor::application::chapter_craft::dag {

class PromptTemplateValidator {
 public:
  static constexpr std::size_t MAX_TEMPLATE_LENGTH = 10000;  // code points

  // The five patterns, as written (the errors quote them).
  static const std::vector<std::string>& dangerous_patterns();
  // Node type -> the variables its templates may use.
  static const std::map<std::string, std::set<std::string>>& allowed_variables();

  // Errors only, no warnings; valid exactly when there is no error.
  static domain::ValidationResult validate(const std::string& node_type,
                                           const std::string& template_text);
};

}  // namespace vellumor::application::chapter_craft::dag
