#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// JSON text read into the library's values, exactly as `parse(text)` reads
// it: the same value types (non-negative integers unsigned, negative ones
// signed, too large ones as floats), the same floats, the same key order and
// duplicate-key outcome (the last value, at the first key's place), the same
// string bytes. Strings, most of a request body, are scanned in runs rather
// than byte by byte.
//
// Any text this reader does not take as plainly valid (invalid JSON or UTF-8,
// a byte order mark, a number beyond double range, very deep nesting) is
// handed to the library's own parse, so failures throw the library's very
// exceptions, positions and messages.
namespace vellumor::json_read {

nlohmann::json parse(std::string_view text);
nlohmann::ordered_json parse_ordered(std::string_view text);

// The value when `text` is plainly valid JSON nesting arrays and objects at
// most `max_depth` deep (the outermost counts as 1), else nullopt, without
// throwing: for callers that check other things before the library's parse.
std::optional<nlohmann::ordered_json> try_parse_ordered(std::string_view text, int max_depth);

}  // namespace vellumor::json_read
