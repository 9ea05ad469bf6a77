#include "common/json/json_fields.h"

#include <nlohmann/json.hpp>

namespace vellumor::json_fields {

namespace {

template <class Json>
std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.template get<std::string>() : value.dump();
}

}  // namespace

std::string value_text(const nlohmann::json& value) { return text_of(value); }
std::string value_text(const nlohmann::ordered_json& value) { return text_of(value); }

std::string field_text(const nlohmann::ordered_json& map, std::string_view key, std::string_view fallback) {
  if (!map.is_object()) return std::string(fallback);
  auto found = map.find(std::string(key));
  if (found == map.end() || found->is_null()) return std::string(fallback);
  return text_of(*found);
}

std::vector<std::string> field_texts(const nlohmann::ordered_json& map, std::string_view key) {
  std::vector<std::string> texts;
  if (!map.is_object()) return texts;
  auto found = map.find(std::string(key));
  if (found == map.end() || !found->is_array()) return texts;
  for (const auto& item : *found) texts.push_back(text_of(item));
  return texts;
}

}  // namespace vellumor::json_fields
