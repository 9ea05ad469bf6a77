#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Two deterministic helpers of the chapter workflow: the prose discipline
// block every prose prompt carries, and the checkable state maps of a story
// bible's characters that conflict detection reads. No model call.
namespace vellumor::application::workflows {

// The chapter prompt recognises the block by this text.
inline constexpr std::string_view kProseDisciplineMarker = "行文戒律（反八股 / 控水分）";

// The header, a blank line and the ten rules; in beat mode with a target of
// at most 900 characters (0 included), a blank line and the beat rule.
std::string build_prose_discipline_block(bool beat_mode = false,
                                         std::optional<int> beat_target_words = std::nullopt);

// At most 8 ability tags ("火系", "了瞬移系") found in a character's public text.
std::vector<std::string> extract_ability_tags(std::string_view text);

// The non-empty state of one bible character (a map as the bible stores it).
nlohmann::ordered_json extract_character_state(const nlohmann::ordered_json& character);

// Character id → state map for every character of the bible with an id
// ("id", else "character_id") and a non-empty state.
nlohmann::ordered_json extract_bible_entity_states(const nlohmann::ordered_json& bible);

}  // namespace vellumor::application::workflows
