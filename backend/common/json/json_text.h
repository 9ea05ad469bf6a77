#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

// JSON writers whose bytes are part of a stored format or a hash. They follow
// the one serialisation the stored data uses everywhere: ", " and ": " between
// items (or the compact separators), optional sorted keys and indentation, and
// either raw UTF-8 or \uXXXX escapes (surrogate pairs) for non-ASCII.
//
// Every writer takes `json` (keys always in code-point order) or
// `ordered_json` (keys in insertion order unless `sort_keys`), so a payload
// whose key order is part of its bytes can keep that order.
namespace vellumor::json_text {

struct DumpOptions {
  bool ensure_ascii = false;  // escape DEL and every non-ASCII code point as \uXXXX
  bool sort_keys = false;     // object keys in code-point order
  int indent = -1;            // -1: one line; >= 0: newline + that many blanks per level
  bool compact = false;       // "," and ":" instead of ", " and ": "; indented items
                              // always end their line with ",", so there only ":" changes
};

// Serialises `value`. Floats use the shortest round-trip form with ".0" for
// whole numbers (1.0, 0.1, 1e-05); NaN and infinities as NaN / Infinity.
// Strings with invalid UTF-8 are written with U+FFFD in place of each bad byte.
// Throws std::invalid_argument for binary values, which have no JSON text.
std::string dump(const nlohmann::json& value, const DumpOptions& options = {});
std::string dump(const nlohmann::ordered_json& value, const DumpOptions& options = {});

// Raw UTF-8, default separators: the form of structured columns.
std::string dump_unescaped(const nlohmann::json& value);
std::string dump_unescaped(const nlohmann::ordered_json& value);

// ASCII-escaped, default separators: the form of the columns that store
// escaped JSON.
std::string dump_escaped(const nlohmann::json& value);
std::string dump_escaped(const nlohmann::ordered_json& value);

// Sorted keys, compact separators, raw UTF-8: the input of content hashes.
std::string dump_canonical(const nlohmann::json& value);
std::string dump_canonical(const nlohmann::ordered_json& value);

// Sorted keys, default separators, ASCII-escaped: stable text for comparisons.
std::string dump_stable(const nlohmann::json& value);
std::string dump_stable(const nlohmann::ordered_json& value);

}  // namespace vellumor::json_text
