#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Tolerant readers of one field of a row or a map, as the stores read their
// columns: null and missing read as absent, other scalars as their text form.
namespace vellumor::persistence {

std::optional<std::string> optional_text(const nlohmann::json& row, const char* key);
std::string text_or_empty(const nlohmann::json& row, const char* key);
// The field's JSON text parsed; `fallback` when empty, missing or unreadable.
nlohmann::json parsed_or(const nlohmann::json& row, const char* key,
                         const nlohmann::json& fallback);
// The row itself, for queries whose callers take rows as they are.
nlohmann::json whole_row(const nlohmann::json& row);

}  // namespace vellumor::persistence
