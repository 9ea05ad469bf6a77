/*
 * Reads fields of a JSON row without failing on absent or null ones: parsed_or builds on
 * text_or_empty, which builds on optional_text.
 */
#include "infrastructure/persistence/repositories/row_values.h"

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"

namespace vellumor::persistence {

std::optional<std::string> optional_text(const nlohmann::json& row, const char* key) {
  auto found = row.find(key);
  if (found == row.end() || found->is_null()) return std::nullopt;
  return found->is_string() ? found->get<std::string>() : text::str(*found);
}

std::string text_or_empty(const nlohmann::json& row, const char* key) {
  return optional_text(row, key).value_or("");
}

nlohmann::json parsed_or(const nlohmann::json& row, const char* key,
                         const nlohmann::json& fallback) {
  // A field holding "" and a missing one both give empty text here, so neither reaches parse,
  // which throws on empty input.
  const std::string text = text_or_empty(row, key);
  if (text.empty()) return fallback;
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

nlohmann::json whole_row(const nlohmann::json& row) { return row; }

}  // namespace vellumor::persistence
