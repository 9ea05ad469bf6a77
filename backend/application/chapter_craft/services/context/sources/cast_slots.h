#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::domain {
struct CharacterActivity;
namespace bible {
class Bible;
class Character;
}  // namespace bible
}  // namespace vellumor::domain

// The cast slots' bible road: used when no character kernel plans the cast.
namespace vellumor::application::chapter_craft {

inline constexpr std::size_t kMaxScheduledCast = 7;

// The four-dimension psyche text (belief, taboos, wounds, voice); "" when none.
std::string character_psyche_text(const domain::bible::Character& character);

// "【本场空间 / 势力】" and the bible locations the outline or the scene
// direction names (first 10); "" without hits.
std::string scene_location_hints(const domain::bible::Bible& bible, const std::string& outline,
                                 const nlohmann::ordered_json* scene_director);

// The names the scene direction lists under `characters` (texts, trimmed, non-empty).
std::vector<std::string> scene_director_names(const nlohmann::ordered_json* scene_director);

// What the scheduler knows of the chapter.
struct CastScheduleInput {
  std::map<std::string, int> planned_ranks;  // character id -> rank (major 0, normal 1, minor 2)
  std::string outline;
  std::vector<std::string> scene_characters;
  std::vector<domain::CharacterActivity> activity;  // the 5 chapters before
  int chapter_number = 1;
};

struct ScheduledCharacter {
  const domain::bible::Character* character = nullptr;
  bool recently_appeared = false;
};

// At most 7 bible characters: the planned cast by rank, then the others by
// mentioned, importance rank and activity.
std::vector<ScheduledCharacter> schedule_cast(const domain::bible::Bible& bible,
                                              const CastScheduleInput& input);

// The fallback anchors: "【角色状态锚点】" and one line per scheduled
// character, then the location hints; "" without characters.
std::string render_character_anchors(const std::vector<ScheduledCharacter>& cast,
                                     int chapter_number, const std::string& location_hints);

// Importance rank of a bible character from its description.
int description_importance_rank(const std::string& description);

}  // namespace vellumor::application::chapter_craft
