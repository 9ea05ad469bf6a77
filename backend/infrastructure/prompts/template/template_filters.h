#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/prompts/template/template_value.h"

// The filters a template may use: tojson, default (d), default_if_empty,
// length, join, upper, lower, trim, first, last, replace, int, string.
namespace vellumor::infrastructure::prompts::tmpl {

enum class FilterId : std::uint8_t {
  kToJson,
  kDefault,
  kDefaultIfEmpty,
  kLength,
  kJoin,
  kUpper,
  kLower,
  kTrim,
  kFirst,
  kLast,
  kReplace,
  kInt,
  kString,
};

// nullopt for a filter this engine does not offer.
std::optional<FilterId> find_filter(std::string_view name);

// Applies a filter. Throws TemplateError on wrong arguments or values the
// filter cannot take.
Value apply_filter(FilterId filter, const Value& input, const std::vector<Value>& arguments,
                   const std::vector<std::pair<std::string, Value>>& keywords);

}  // namespace vellumor::infrastructure::prompts::tmpl
