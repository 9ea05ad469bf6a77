#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Helpers shared by the invocation and Variable Hub repositories: their row
// ids, the text form of their JSON columns and the loose reading rules.
namespace vellumor::persistence {

// `prefix`, "_" and the 32 lower-case hex digits of a random UUID:
// "commit_0f3c…".
std::string new_id(std::string_view prefix);

// The canonical JSON text every invocation column holds.
std::string json_dumps(const nlohmann::json& value);

// `fallback` for an empty text and for a text that is not valid JSON;
// otherwise the parsed value.
nlohmann::json json_loads(std::string_view text, const nlohmann::json& fallback);
// The same for a row column that may be NULL or not a text.
nlohmann::json json_loads_column(const nlohmann::json& column, const nlohmann::json& fallback);
// A row's JSON-object column: an empty object for NULL, damaged JSON or any
// other kind of value.
nlohmann::json object_column(const nlohmann::json& row, const char* column);

// "boolean" (tested first), "integer", "float", "list", "object", else "string".
std::string infer_json_value_type(const nlohmann::json& value);

// The text-member rule of the stored forms: "" when the member is missing,
// null, empty or false; otherwise its text form (a text as itself, other
// values as they read in messages).
std::string text_member(const nlohmann::json& object, std::string_view key);
// The text of a row column: "" for NULL, else its text form.
std::string column_text(const nlohmann::json& row, std::string_view column);

}  // namespace vellumor::persistence
