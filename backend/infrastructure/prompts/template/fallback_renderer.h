#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumor::infrastructure::prompts {

// Plain substitution, used when the template syntax is off or cannot render a
// text. Replaces `{{ path }}` (no filters) and then `{path}`, where a path is
// an identifier with `.field` and `[n]` selectors. A value of nothing becomes
// the empty text; a path that does not resolve keeps its placeholder. Doubled
// braces of JSON examples and statement or comment tags stay as written.
// Never throws for any text and any variables.
std::string render_fallback(std::string_view text, const nlohmann::ordered_json& variables);

}  // namespace vellumor::infrastructure::prompts
