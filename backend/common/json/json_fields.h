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

// The member itself; `fallback` when `map` is no object or the member is
// missing or null.
nlohmann::json member_or(const nlohmann::json& map, std::string_view key, nlohmann::json fallback);
nlohmann::ordered_json member_or(const nlohmann::ordered_json& map, std::string_view key,
                                 nlohmann::ordered_json fallback);

// The field's value_text; `fallback` when `map` is no object or the field is
// missing or null.
std::string field_text(const nlohmann::json& map, std::string_view key,
                       std::string_view fallback = "");
std::string field_text(const nlohmann::ordered_json& map, std::string_view key,
                       std::string_view fallback = "");

// The field's text when it holds a text; `fallback` when `map` is no object or
// the field is missing or of any other kind.
std::string string_field(const nlohmann::json& map, std::string_view key,
                         std::string_view fallback = "");
std::string string_field(const nlohmann::ordered_json& map, std::string_view key,
                         std::string_view fallback = "");

// A value in its plain form (`text::str`: a text as itself, 3 as "3", true as
// "True"); null as "".
std::string plain_text(const nlohmann::json& value);
std::string plain_text(const nlohmann::ordered_json& value);

// The field's plain_text; "" when `map` is no object or the field is missing.
std::string plain_field(const nlohmann::json& map, std::string_view key);
std::string plain_field(const nlohmann::ordered_json& map, std::string_view key);

// The value_text of each item of a list field; empty for any other value.
std::vector<std::string> field_texts(const nlohmann::ordered_json& map, std::string_view key);

}  // namespace vellumor::json_fields
