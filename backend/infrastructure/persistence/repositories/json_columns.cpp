/*
 * Converts database cells to typed values and builds LIKE patterns for columns that hold JSON. The
 * readers get their cell through value_of, directly or by way of another reader, so a missing
 * column and a null cell are treated alike. Malformed JSON gives an empty container instead of an
 * exception.
 */
#include "infrastructure/persistence/repositories/json_columns.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/persistence/database/sql_text.h"

namespace vellumor::persistence::json_columns {
namespace {

// The pointer refers into row, so it must not outlive it.
const nlohmann::json* value_of(const Row& row, const char* column) {
  const auto found = row.find(column);
  if (found == row.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

nlohmann::json array(const Row& row, const char* column) {
  const nlohmann::json* value = value_of(row, column);
  if (value == nullptr) return nlohmann::json::array();
  // A cell that already holds an array is returned as it is, without parsing.
  if (value->is_array()) return *value;
  if (!value->is_string() || text::is_blank(value->get_ref<const std::string&>()))
    return nlohmann::json::array();
  nlohmann::json parsed =
      nlohmann::json::parse(value->get_ref<const std::string&>(), nullptr, false);
  // A failed parse gives a discarded value, which is not an array, so text such as "[1," ends up
  // as [].
  return parsed.is_array() ? parsed : nlohmann::json::array();
}

nlohmann::ordered_json object(const Row& row, const char* column) {
  const std::string stored = text(row, column);
  if (text::is_blank(stored)) return nlohmann::ordered_json::object();
  // Parsed as ordered_json because the plain json type would sort the keys: {"b":1,"a":2} keeps b
  // first.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(stored, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::ordered_json::object();
}

std::vector<std::string> text_list(const Row& row, const char* column) {
  std::vector<std::string> items;
  for (const auto& item : array(row, column)) {
    items.push_back(item.is_string() ? item.get<std::string>() : text::str(item));
  }
  return items;
}

std::string text_list_json(const std::vector<std::string>& items) {
  return json_text::dump_unescaped(nlohmann::json(items));
}

std::string text(const Row& row, const char* column, const std::string& fallback) {
  const nlohmann::json* value = value_of(row, column);
  if (value == nullptr) return fallback;
  return value->is_string() ? value->get<std::string>() : text::str(*value);
}

// The fallback also covers cells that are not numbers, so the text "12" is not converted.
int integer(const Row& row, const char* column, int fallback) {
  return optional_integer(row, column).value_or(fallback);
}

std::optional<int> optional_integer(const Row& row, const char* column) {
  const nlohmann::json* value = value_of(row, column);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // A float loses its fraction toward zero: 3.9 gives 3 and -3.9 gives -3.
  return value->is_number_float() ? static_cast<int>(value->get<double>()) : value->get<int>();
}

double real(const Row& row, const char* column, double fallback) {
  const nlohmann::json* value = value_of(row, column);
  return value != nullptr && value->is_number() ? value->get<double>() : fallback;
}

bool flag(const Row& row, const char* column) {
  const nlohmann::json* value = value_of(row, column);
  return value != nullptr && text::is_truthy(*value);
}

nlohmann::json nullable(std::optional<int> value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

// The JSON form includes the quotation marks, so c1 is searched as "c1" with both quotes, which
// "c10" does not contain. It uses the same dump as text_list_json, so pattern and stored element
// agree, and LIKE escaping comes last to cover characters the JSON form adds.
std::string element_pattern(std::string_view text) {
  return "%" + escape_like(json_text::dump_unescaped(nlohmann::json(std::string(text)))) + "%";
}

std::string anywhere_pattern(std::string_view text) { return "%" + escape_like(text) + "%"; }

}  // namespace vellumor::persistence::json_columns
