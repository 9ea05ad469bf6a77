/*
 * Reads single columns from a row held as JSON and falls back to a default instead of failing.
 * Each reader goes through one lookup that treats a missing column, a NULL and a row that is not
 * an object alike.
 */
#include "infrastructure/prompts/library/row_values.h"

#include <charconv>

namespace vellumor::infrastructure::prompts {

namespace {

// The pointer refers into the row itself, so it is valid only while the row lives unchanged.
const nlohmann::json* column_value(const nlohmann::json& row, std::string_view column) {
  if (!row.is_object()) return nullptr;
  auto found = row.find(std::string(column));
  if (found == row.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

std::string row_text(const nlohmann::json& row, std::string_view column,
                     std::string_view fallback) {
  const auto* value = column_value(row, column);
  if (value == nullptr) return std::string(fallback);
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

std::optional<std::string> row_optional_text(const nlohmann::json& row, std::string_view column) {
  if (column_value(row, column) == nullptr) return std::nullopt;
  return row_text(row, column);
}

std::int64_t row_int(const nlohmann::json& row, std::string_view column, std::int64_t fallback) {
  const auto* value = column_value(row, column);
  if (value == nullptr) return fallback;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // The fraction is cut off, so 2.9 reads as 2.
  if (value->is_number_float()) return static_cast<std::int64_t>(value->get<double>());
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    std::int64_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The number must fill the whole text: "12" gives 12, while "12a", " 12", an empty text or a
    // value too large for 64 bits gives the fallback.
    if (error == std::errc() && end == text.data() + text.size()) return parsed;
  }
  return fallback;
}

nlohmann::ordered_json parse_json_column(const nlohmann::json& row, std::string_view column,
                                         const nlohmann::ordered_json& fallback) {
  const auto* value = column_value(row, column);
  if (value == nullptr) return fallback;
  if (!value->is_string()) return nlohmann::ordered_json(*value);
  // The false argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  auto parsed = nlohmann::ordered_json::parse(value->get_ref<const std::string&>(), nullptr, false);
  return parsed.is_discarded() ? fallback : parsed;
}

}  // namespace vellumor::infrastructure::prompts
