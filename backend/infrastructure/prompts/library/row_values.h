#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Reading columns of a database row (a JSON object from column name to value)
// with the defaults the prompt records use for a missing or NULL column.
namespace vellumor::infrastructure::prompts {

// The column as text: a text as it is, a number in its JSON form, missing or
// NULL as `fallback`.
std::string row_text(const nlohmann::json& row, std::string_view column,
                     std::string_view fallback = "");
// nullopt for a missing or NULL column.
std::optional<std::string> row_optional_text(const nlohmann::json& row, std::string_view column);
// An integer column (a numeric text counts); missing, NULL or unreadable as `fallback`.
std::int64_t row_int(const nlohmann::json& row, std::string_view column, std::int64_t fallback);
// A column holding JSON text, parsed; missing, NULL, empty or unparsable as `fallback`.
nlohmann::ordered_json parse_json_column(const nlohmann::json& row, std::string_view column,
                                         const nlohmann::ordered_json& fallback);

}  // namespace vellumor::infrastructure::prompts
