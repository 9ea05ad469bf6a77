#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {

// A statement parameter or row field from an optional value: the value, or
// null (SQL NULL) when it is absent.
template <typename T>
nlohmann::json nullable(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace vellumor::persistence
