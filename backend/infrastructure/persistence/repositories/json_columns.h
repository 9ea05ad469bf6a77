#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/persistence/database/sqlite_connection.h"

// Readers and writers of the structured columns of the story-state stores:
// JSON text in a column, read tolerantly.
namespace vellumor::persistence::json_columns {

// The column's JSON array of texts; null, blank, non-JSON text and JSON that is
// not an array read as []. Non-text items are taken in their text form.
std::vector<std::string> text_list(const Row& row, const char* column);
// The column's JSON array; [] as text_list does.
nlohmann::json array(const Row& row, const char* column);
// The column's JSON object in its stored key order; null, blank, non-JSON text
// and JSON that is not an object read as {}.
nlohmann::ordered_json object(const Row& row, const char* column);
// `items` as a JSON array text with non-ASCII characters unescaped.
std::string text_list_json(const std::vector<std::string>& items);

// Column values: a text column ("" when null), an integer column.
std::string text(const Row& row, const char* column, const std::string& fallback = "");
int integer(const Row& row, const char* column, int fallback);
std::optional<int> optional_integer(const Row& row, const char* column);
double real(const Row& row, const char* column, double fallback);
bool flag(const Row& row, const char* column);
// An optional integer as a bound value (null when absent).
nlohmann::json nullable(std::optional<int> value);

// The rows of `sql`, each read by `reader`.
template <class Item, class Source>
std::vector<Item> read_all(Source& db, std::string_view sql, const nlohmann::json& params,
                           Item (*reader)(const Row&)) {
  std::vector<Item> items;
  for (const Row& row : db.fetch_all(sql, params)) items.push_back(reader(row));
  return items;
}

// LIKE patterns for `LIKE ? ESCAPE '\'`: `text` as one whole element of a
// JSON array of texts ("c1" never matches "c10"), or `text` anywhere.
std::string element_pattern(std::string_view text);
std::string anywhere_pattern(std::string_view text);

}  // namespace vellumor::persistence::json_columns
