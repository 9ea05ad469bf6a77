#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include "common/text/whole_message.h"

// Table-driven conversion between an enumeration and its stored text, so each
// enumeration writes its values once.
namespace vellumor::domain {

template <class Enum>
struct EnumText {
  Enum value;
  std::string_view text;
};

// "'bogus' is not a valid NodeType": the error text for a value outside an
// enumeration.
std::string not_a_member_message(std::string_view text, std::string_view type_name);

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
  throw vellumor::text::InvalidArgument(not_a_member_message(text, type_name));
}

}  // namespace vellumor::domain
