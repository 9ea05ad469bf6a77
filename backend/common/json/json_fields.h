#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Tolerant reads of loosely typed JSON maps (stored columns, model answers):
// a missing or null field gives the fallback, any other kind its JSON text.
namespace vellumor::json_fields {

// A text as it is, null as "", any other value as its JSON text.
std::string value_text(const nlohmann::json& value);
std::string value_text(const nlohmann::ordered_json& value);

// The field's value_text; `fallback` when `map` is no object or the field is
// missing or null.
std::string field_text(const nlohmann::ordered_json& map, std::string_view key, std::string_view fallback = "");

// The value_text of each item of a list field; empty for any other value.
std::vector<std::string> field_texts(const nlohmann::ordered_json& map, std::string_view key);

}  // namespace vellumor::json_fields
