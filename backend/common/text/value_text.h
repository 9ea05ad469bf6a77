#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Text forms of values as this system's messages and stored texts show them,
// and the loose-value rules the readers of stored JSON follow.
namespace vellumor::text {

// The quoted form of a value in messages: 'a', ['a', 'b'], {'k': 1}, None,
// True, False, 100.0, 1e-05, inf. Strings use single quotes unless they hold a
// single quote and no double quote, with backslash escapes for the rest.
// Object keys follow the value's own order (sorted for `json`, insertion order
// for `ordered_json`).
std::string repr(const nlohmann::json& value);
std::string repr(const nlohmann::ordered_json& value);

// The plain form: a string as itself, every other value as `repr`.
std::string str(const nlohmann::json& value);
std::string str(const nlohmann::ordered_json& value);

// Shortest round-trip text of a double with a ".0" for whole numbers:
// 100.0, 0.1, 1e-05, 1e+16, inf, -inf, nan.
std::string float_text(double value);

// Loose truthiness of a JSON value: null, false, 0, 0.0, "", [] and {} are
// false; everything else is true.
bool is_truthy(const nlohmann::json& value);
bool is_truthy(const nlohmann::ordered_json& value);

// Environment-switch truthiness: trimmed, lower-cased, one of "1", "yes", "true".
bool is_truthy_text(std::string_view text);

// Round half to even at `digits` decimals, on the exact binary value (so
// 2.675 with 2 digits gives 2.67 as the stored formats expect). Negative
// `digits` round to tens, hundreds, ...; NaN and infinities come back as given.
double round_half_even(double value, int digits = 0);

// Thousands separators: 1234567 -> "1,234,567"; -1000 -> "-1,000".
std::string thousands(std::int64_t value);

// The same for a float with `decimals` fixed decimals, rounded as
// round_half_even does: 1234.5, 1 -> "1,234.5"; inf -> "inf".
std::string thousands(double value, int decimals);

}  // namespace vellumor::text
