#pragma once

#include <map>
#include <string>
#include <string_view>

// The one way author-supplied prompt templates are filled: each "{{name}}"
// (blanks inside the braces allowed) whose name is a key of `values` becomes
// that value. Nothing else is interpreted — no expressions, filters, includes
// or file access — and inserted values are never scanned again, so a value
// cannot smuggle in a placeholder. Unknown placeholders stay as written.
namespace vellumor::text {

// True for a placeholder name: an ASCII letter or "_", then letters, digits or "_".
bool is_placeholder_name(std::string_view name);

std::string fill_plain_placeholders(std::string_view template_text,
                                    const std::map<std::string, std::string>& values);

}  // namespace vellumor::text
