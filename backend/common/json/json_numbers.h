#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Whole numbers read from stored or model JSON. Values out of range are
// clamped to the target type instead of overflowing: a ledger or a stored row
// with 1e300 in a chapter field must not turn into a negative chapter.
namespace vellumor::json_numbers {

// `value` cut toward zero and clamped into the int range; NaN gives 0.
int clamp_to_int(double value);
int clamp_to_int(std::int64_t value);

// The whole number a JSON value holds: an integer as it is (clamped), a real
// cut toward zero (clamped); nullopt for any other kind.
std::optional<int> whole_number(const nlohmann::json& value);
std::optional<int> whole_number(const nlohmann::ordered_json& value);

// The whole number a text spells in decimal (blanks around it and a sign
// allowed), clamped; nullopt when it spells no whole number.
std::optional<int> parse_whole_number(std::string_view text);

// The real number a JSON value holds, or a text spells; nullopt otherwise.
std::optional<double> real_number(const nlohmann::ordered_json& value);

}  // namespace vellumor::json_numbers
