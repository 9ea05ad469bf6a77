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
//
// Once the output passes `max_output_bytes`, later placeholders are kept as
// written instead of substituted, so the output stays within the limit plus
// the text and one value.
std::string render_fallback(std::string_view text, const nlohmann::ordered_json& variables,
                            std::size_t max_output_bytes = static_cast<std::size_t>(-1));

}  // namespace vellumor::infrastructure::prompts
