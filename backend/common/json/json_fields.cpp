/*
 * Reads members of JSON maps whose shape is not certain, giving a fallback or an empty text
 * instead of failing on a missing member. The lookups for a single member go through one helper
 * that returns null for a non-object or an absent key, and each reader then decides what a null or
 * a wrong kind means. The templates hold the logic once; the public overloads only bind it to the
 * sorted and the ordered JSON type.
 */
#include "common/json/json_fields.h"

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"

namespace vellumor::json_fields {

namespace {

// A text comes back without quotes, while other kinds are serialized: 3 gives "3", true gives
// "true", [1,2] gives "[1,2]".
template <class Json>
std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.template get<std::string>() : value.dump();
}

// The pointer leads into `map`, so it is valid only while the map lives unchanged. A null pointer
// means no such member; a member holding JSON null still gives a pointer, which callers test
// separately.
template <class Json>
const Json* member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto found = map.find(std::string(key));
  return found == map.end() ? nullptr : &*found;
}

template <class Json>
Json member_or_of(const Json& map, std::string_view key, Json fallback) {
  const Json* found = member(map, key);
  // Only null counts as missing: false, 0 and "" are real values and are returned as copies.
  return found == nullptr || found->is_null() ? std::move(fallback) : *found;
}

template <class Json>
std::string field_text_of(const Json& map, std::string_view key, std::string_view fallback) {
  const Json* found = member(map, key);
  // An empty text is not missing, so a field holding "" gives "" and not the fallback.
  if (found == nullptr || found->is_null()) return std::string(fallback);
  return text_of(*found);
}

// Stricter than field_text_of: for a field holding 3 this gives the fallback, where that one gives
// "3".
template <class Json>
std::string string_field_of(const Json& map, std::string_view key, std::string_view fallback) {
  const Json* found = member(map, key);
  return found != nullptr && found->is_string() ? found->template get<std::string>()
                                                : std::string(fallback);
}

template <class Json>
std::string plain_text_of(const Json& value) {
  // Null is caught first so that it reads as empty; the rest takes text::str's form, which writes
  // true as "True" where text_of writes "true".
  return value.is_null() ? std::string() : text::str(value);
}

template <class Json>
std::string plain_field_of(const Json& map, std::string_view key) {
  const Json* found = member(map, key);
  return found == nullptr ? std::string() : plain_text_of(*found);
}

}  // namespace

nlohmann::json member_or(const nlohmann::json& map, std::string_view key, nlohmann::json fallback) {
  return member_or_of(map, key, std::move(fallback));
}
nlohmann::ordered_json member_or(const nlohmann::ordered_json& map, std::string_view key,
                                 nlohmann::ordered_json fallback) {
  return member_or_of(map, key, std::move(fallback));
}
std::string field_text(const nlohmann::json& map, std::string_view key, std::string_view fallback) {
  return field_text_of(map, key, fallback);
}
std::string field_text(const nlohmann::ordered_json& map, std::string_view key,
                       std::string_view fallback) {
  return field_text_of(map, key, fallback);
}
std::string string_field(const nlohmann::json& map, std::string_view key,
                         std::string_view fallback) {
  return string_field_of(map, key, fallback);
}
std::string string_field(const nlohmann::ordered_json& map, std::string_view key,
                         std::string_view fallback) {
  return string_field_of(map, key, fallback);
}
std::string plain_text(const nlohmann::json& value) { return plain_text_of(value); }
std::string plain_text(const nlohmann::ordered_json& value) { return plain_text_of(value); }
std::string plain_field(const nlohmann::json& map, std::string_view key) {
  return plain_field_of(map, key);
}
std::string plain_field(const nlohmann::ordered_json& map, std::string_view key) {
  return plain_field_of(map, key);
}

std::string value_text(const nlohmann::json& value) { return text_of(value); }
std::string value_text(const nlohmann::ordered_json& value) { return text_of(value); }

std::vector<std::string> field_texts(const nlohmann::ordered_json& map, std::string_view key) {
  std::vector<std::string> texts;
  if (!map.is_object()) return texts;
  auto found = map.find(std::string(key));
  if (found == map.end() || !found->is_array()) return texts;
  // Null items become "" and are not skipped, so positions match the list: ["a",null,3] gives "a",
  // "", "3".
  for (const auto& item : *found) texts.push_back(text_of(item));
  return texts;
}

}  // namespace vellumor::json_fields
