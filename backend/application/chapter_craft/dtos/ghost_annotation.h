#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application::chapter_craft {

// A non-intrusive note beside a generated chapter: a contradiction between
// the outline and an entity's stored settings. Never stops or changes the
// generation. Immutable once made.
struct GhostAnnotation {
  // Throws std::invalid_argument, in this order: "type cannot be empty",
  // "severity cannot be empty", "message cannot be empty", "type must be one
  // of [...]", "severity must be one of [...]".
  GhostAnnotation(std::string type, std::string severity, std::string message,
                  std::optional<std::string> entity_id = std::nullopt,
                  std::optional<std::string> entity_name = std::nullopt,
                  std::optional<std::string> expected = std::nullopt,
                  std::optional<std::string> actual = std::nullopt);

  // type, severity, message, entity_id, entity_name, expected, actual.
  nlohmann::ordered_json to_json() const;

  std::string type;      // "setting_conflict", "character_inconsistency", "timeline_error", "other"
  std::string severity;  // "info", "warning", "error"
  std::string message;
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  std::optional<std::string> expected;  // what the settings hold
  std::optional<std::string> actual;    // what the outline uses
};

}  // namespace vellumor::application::chapter_craft
