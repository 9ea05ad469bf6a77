#pragma once

#include <nlohmann/json.hpp>

#include "domain/bible/bible.h"

namespace vellumor::persistence {

// Converts between the Bible aggregate and its map form:
// {"id", "novel_id", "characters": [...], "world_settings": [...],
//  "locations": [...], "timeline_notes": [...], "style_notes": [...]}.
// Character maps carry every profile field, "relationships" as held and
// "voice_profile" as a map; locations carry "parent_id" only when set.
class BibleMapper {
 public:
  static nlohmann::ordered_json to_dict(const domain::bible::Bible& bible);

  // Throws std::invalid_argument "Missing required fields: ..." when "id" or
  // "novel_id" is missing; "Invalid bible data format: {error}" when an entry
  // is missing a key (named) or its entity refuses it; InvalidOperationError
  // for a duplicate id within a list.
  static domain::bible::Bible from_dict(const nlohmann::ordered_json& map);

  // One entry each, from its map form. Throw std::invalid_argument: "...
  // missing required fields: a, b" for missing keys, or the entity's own
  // message.
  static domain::bible::Character character_from_dict(const nlohmann::ordered_json& map);
  static domain::bible::WorldSetting world_setting_from_dict(const nlohmann::ordered_json& map);
  static domain::bible::Location location_from_dict(const nlohmann::ordered_json& map);
  static domain::bible::TimelineNote timeline_note_from_dict(const nlohmann::ordered_json& map);
  static domain::bible::StyleNote style_note_from_dict(const nlohmann::ordered_json& map);
};

}  // namespace vellumor::persistence
