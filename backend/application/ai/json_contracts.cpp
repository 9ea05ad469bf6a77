/*
 * Turns schema issues into one line of error text and wraps a parameter schema in the nested
 * object that describes a function tool.
 */
#include "application/ai/json_contracts.h"

namespace vellumor::ai {

std::string join_schema_issues(const std::vector<schema::Issue>& issues,
                               const std::string& fallback) {
  std::string joined;
  for (std::size_t index = 0; index < issues.size() && index < kMaxSchemaErrors; ++index) {
    if (index > 0) joined += "; ";
    joined += format_issue(issues[index]);
  }
  // An issue list whose formatted texts are all empty also gets the fallback.
  return joined.empty() ? fallback : joined;
}

nlohmann::ordered_json openai_function_tool(std::string_view name, std::string_view description,
                                            const nlohmann::ordered_json& parameters) {
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

}  // namespace vellumor::ai
