/*
 * Turns a text that looks like a YAML flow literal into structured JSON; only a trimmed copy is
 * parsed, so a text handed back keeps its spaces.
 */
#include "application/ai/variables/variable_literal.h"

#include <exception>

#include "common/text/unicode.h"
#include "infrastructure/config/yaml_document.h"

namespace vellumor::application {

nlohmann::ordered_json parse_variable_literal(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return value;
  const std::string literal = text::strip(value.get_ref<const std::string&>());
  // A text such as "12" stays a text, since it opens with neither bracket.
  if (literal.empty() || (literal.front() != '{' && literal.front() != '[')) return value;
  try {
    nlohmann::ordered_json parsed = yaml::parse_yaml_document(literal);
    return parsed.is_null() ? value : parsed;
  } catch (const std::exception&) {
    // An unparsable literal stays the author's text.
    return value;
  }
}

}  // namespace vellumor::application
