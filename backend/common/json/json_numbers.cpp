/*
 * Turns JSON values and spelled numbers into clamped ints or into doubles, with nullopt for input
 * of another kind. Both whole_number overloads share one template, which hands signed and real
 * values to clamp_to_int; parse_whole_number checks its text first and ends in the same clamp. No
 * state is kept between calls.
 */
#include "common/json/json_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"

namespace vellumor::json_numbers {

namespace {

template <class Json>
std::optional<int> whole_number_of(const Json& value) {
  // Tested before is_number_integer, which is also true for unsigned values: 2^63 read as int64_t
  // would turn negative and clamp to the wrong end.
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(number);
  }
  if (value.is_number_integer()) return clamp_to_int(value.template get<std::int64_t>());
  if (value.is_number_float()) return clamp_to_int(value.template get<double>());
  return std::nullopt;
}

}  // namespace

int clamp_to_int(double value) {
  if (std::isnan(value)) return 0;
  const double cut = std::trunc(value);
  // Compared as doubles before the cast, because casting a double outside the int range is
  // undefined.
  if (cut >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (cut <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(cut);
}

int clamp_to_int(std::int64_t value) {
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

std::optional<int> whole_number(const nlohmann::json& value) { return whole_number_of(value); }
std::optional<int> whole_number(const nlohmann::ordered_json& value) {
  return whole_number_of(value);
}

std::optional<int> parse_whole_number(std::string_view text) {
  const std::string stripped = text::strip(text);
  std::string_view digits = stripped;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // from_chars takes a minus sign itself, so without this check "--5" would pass as a number.
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
  }
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Too long even for int64_t, so the sign alone picks the end of the range.
  if (error == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  }
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Negating cannot overflow: number is never negative here.
  return clamp_to_int(negative ? -number : number);
}

std::optional<double> real_number(const nlohmann::ordered_json& value) {
  // Booleans count as 1 and 0 here, while whole_number gives nullopt for them.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string stripped = text::strip(value.get_ref<const std::string&>());
  if (stripped.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double number = std::stod(stripped, &used);
    // The whole text must be used: "1.5x" stops after 3 of 4 characters.
    if (used != stripped.size()) return std::nullopt;
    return number;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vellumor::json_numbers
