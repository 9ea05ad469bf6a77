#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/shared/clock.h"

namespace vellumor::domain {

// A character taking part in a scene.
struct SceneCharacter {
  std::string id;  // character id
  std::string role;
  bool operator==(const SceneCharacter&) const = default;
};

// One ordered scene of a chapter. A mutable record.
struct ChapterScene {
  ChapterScene(std::string id, std::string chapter_id, int scene_number, int order_index);

  // `id`, `chapter_id`, `scene_number` and `order_index` are required
  // (std::invalid_argument "Missing required fields: ..."); `characters` may
  // be a list or its JSON text; times are ISO-8601 local text or, when
  // missing, now.
  static ChapterScene from_dict(const nlohmann::ordered_json& map);

  // Parses stored participants: empty text or null gives an empty list; text
  // that is not a JSON list throws std::invalid_argument.
  static std::vector<SceneCharacter> parse_characters_text(std::string_view stored);
  // The participants as a JSON list of {"id", "role"} maps.
  nlohmann::ordered_json characters_json() const;

  // All thirteen fields in declaration order, times as ISO-8601 local text.
  nlohmann::ordered_json to_dict() const;

  // Appends the character unless one with this id is present; an existing
  // entry keeps its role.
  void add_character(const std::string& character_id, const std::string& role = "participant");
  // Removes every entry with this id.
  void remove_character(std::string_view character_id);
  // The participants' ids, in order.
  std::vector<std::string> get_character_ids() const;

  std::string id;
  std::string chapter_id;  // id of the chapter node (and chapter row)
  int scene_number;
  int order_index;  // sort key within the chapter
  std::optional<std::string> location_id;
  std::optional<std::string> timeline;
  std::optional<std::string> summary;
  std::optional<std::string> purpose;
  std::optional<std::string> content;
  int word_count = 0;
  std::vector<SceneCharacter> characters;
  TimePoint created_at;
  TimePoint updated_at;
};

}  // namespace vellumor::domain
