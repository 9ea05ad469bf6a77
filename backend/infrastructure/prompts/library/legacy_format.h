#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The library's plain substitution of single-brace fields, used only by the
// render route: "{name}" becomes the variable's text form, "{{" and "}}" are
// literal braces, and a name without a value stays "{name}" as written. The
// conversions "!s", "!r" and "!a" are honoured. A text that is not such a
// template (an unbalanced brace, an empty or numeric field name, attribute or
// index access, an unknown conversion, anything after a ":" in a field) comes back
// unchanged.
namespace vellumor::infrastructure::prompts {

std::string legacy_format(std::string_view text, const nlohmann::ordered_json& variables);

}  // namespace vellumor::infrastructure::prompts
