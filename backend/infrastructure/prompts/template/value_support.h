#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/prompts/template/template_value.h"

// Helpers shared by the value operations (template_value.cpp) and value
// access (template_value_access.cpp). Not for use outside these two files.
namespace vellumor::infrastructure::prompts::tmpl::detail {

// A number as the template syntax compares and adds it; booleans count as 0 / 1.
struct Number {
  bool is_int = true;
  std::int64_t whole = 0;
  double fraction = 0;
  long double as_long_double() const { return is_int ? static_cast<long double>(whole) : fraction; }
};

[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail_undefined(const Value& value);

// The kind of a value as error texts name it ("str", "Undefined", ...).
std::string_view kind_of(const Value& value);

std::optional<Number> number_of(const Json& json);
std::optional<Number> number_of(const Value& value);

// The parts of a (key, value) pair and the pair of a mapping entry.
Value tuple_key(const Value& tuple);
Value tuple_value(const Value& tuple);
Value make_tuple(const Value& parent, const std::string& key, const Json& element);

// Index into a sequence of `size`, negative counting from the end; nullopt
// when out of range.
std::optional<std::size_t> resolve_index(std::int64_t index, std::size_t size);

}  // namespace vellumor::infrastructure::prompts::tmpl::detail
