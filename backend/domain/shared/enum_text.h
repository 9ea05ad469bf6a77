#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "common/text/whole_message.h"

// Table-driven conversion between an enumeration and its stored text, so each
// enumeration writes its values once.
namespace vellumor::domain {

template <class Enum>
struct EnumText {
  Enum value;
  std::string_view text;
};

// The error text for a value outside an enumeration, for the author:
// "“bogus”不是有效的 NodeType 取值，可选：act、chapter，请改用其中之一"
// (without `allowed`, the list is left out).
std::string not_a_member_message(std::string_view text, std::string_view type_name,
                                 const std::vector<std::string_view>& allowed = {});
// The same for a numbered enumeration: "5 不是有效的 ImportanceLevel 取值，可选 1 到 4".
std::string not_a_member_message(long long number, std::string_view type_name, long long lowest,
                                 long long highest);

// REQUIRES: `value` is listed in `table` (every enumerator has a row).
template <class Enum, std::size_t N>
constexpr std::string_view enum_to_text(const EnumText<Enum> (&table)[N], Enum value) {
  for (const auto& row : table) {
    if (row.value == value) return row.text;
  }
  return {};
}

// Throws std::invalid_argument when `text` is no member.
template <class Enum, std::size_t N>
Enum enum_from_text(const EnumText<Enum> (&table)[N], std::string_view text,
                    std::string_view type_name) {
  for (const auto& row : table) {
    if (row.text == text) return row.value;
  }
  std::vector<std::string_view> allowed;
  for (const auto& row : table) allowed.push_back(row.text);
  throw vellumor::text::InvalidArgument(not_a_member_message(text, type_name, allowed));
}

}  // namespace vellumor::domain
