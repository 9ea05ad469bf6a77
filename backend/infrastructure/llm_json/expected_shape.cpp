/*
 * Finds the object with the asked-for fields by testing the value itself, then one level of
 * wrapping, and returns a copy of it.
 */
#include "infrastructure/llm_json/expected_shape.h"

namespace vellumor::llm_json {

namespace {

bool holds_any(const nlohmann::ordered_json& value,
               std::initializer_list<std::string_view> expected) {
  if (!value.is_object()) return false;
  for (std::string_view key : expected) {
    // Presence is enough: a key whose value is null counts.
    if (value.contains(std::string(key))) return true;
  }
  return false;
}

}  // namespace

std::optional<nlohmann::ordered_json> expected_object(
    const nlohmann::ordered_json& value, std::initializer_list<std::string_view> expected) {
  if (holds_any(value, expected)) return value;
  // With "title" expected, {"result": {"title": "x"}} yields the inner object; a second wrapper
  // level or a sibling key yields nothing.
  if (value.is_object() && value.size() == 1 && holds_any(value.begin().value(), expected)) {
    return value.begin().value();
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> expected_object_or_sole_item(
    const nlohmann::ordered_json& value, std::initializer_list<std::string_view> expected) {
  if (value.is_array()) {
    if (value.size() != 1) return std::nullopt;
    return expected_object(value.front(), expected);
  }
  return expected_object(value, expected);
}

}  // namespace vellumor::llm_json
