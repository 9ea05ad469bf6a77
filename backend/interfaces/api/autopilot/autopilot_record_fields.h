#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Reads of one field of a book's shared record (which may be missing, or
// hold a value of another type) with the watches' defaults.
namespace vellumor::interfaces::autopilot {

inline const nlohmann::ordered_json* record_field(
    const std::optional<nlohmann::ordered_json>& record, const char* key) {
  if (!record || !record->is_object()) return nullptr;
  auto found = record->find(key);
  return found == record->end() || found->is_null() ? nullptr : &*found;
}

inline std::string record_text(const std::optional<nlohmann::ordered_json>& record, const char* key,
                               const std::string& fallback = {}) {
  const nlohmann::ordered_json* value = record_field(record, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

inline std::optional<long long> record_integer(const std::optional<nlohmann::ordered_json>& record,
                                               const char* key) {
  const nlohmann::ordered_json* value = record_field(record, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->is_number_float() ? static_cast<long long>(value->get<double>())
                                  : value->get<long long>();
}

}  // namespace vellumor::interfaces::autopilot
