#pragma once

#include <string>
#include <string_view>

// Writing large answers straight into their text, without an intermediate
// JSON tree: a long book's record is megabytes of chapter text.
namespace vellumor::json_text {

// Appends `text` as a JSON string, quotes included, byte for byte as the
// HTTP answers' compact dump writes it: raw UTF-8, the short escapes for
// quote, backslash, \b \f \n \r \t, \u00xx for the other control characters,
// and U+FFFD in place of invalid UTF-8 (exactly as the replacing dump does).
void append_json_string(std::string& out, std::string_view text);
// The same for a text already known to be well-formed UTF-8 (its code
// points were counted by text::scan::valid_code_points): not checked again.
void append_valid_json_string(std::string& out, std::string_view text);

}  // namespace vellumor::json_text
