#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The frozen variables of a reviewed chapter generation: the outline, the
// bundle's context, the planning, voice and genre blocks and the length
// rule, plus the seven blocks this road leaves empty. Exactly these keys:
//   outline, context, planning_section, voice_block, genre_profile_block,
//   genre_opening_profile, genre_reader_contract, genre_rhythm_constraints,
//   length_rule, beat_extra, beat_section, fact_lock, behavior_protocol,
//   character_state_lock, allowlist_block, nervous_habits
namespace vellumor::interfaces {

// `bundle` is what the workflow's prepare_chapter_generation answered;
// absent or non-text members count as empty.
nlohmann::ordered_json build_chapter_variable_snapshot(const std::string& outline,
                                                       const nlohmann::ordered_json& bundle,
                                                       int target_words);

// The constraint blocks of storyline context, plot tension and style summary
// with their closing sentence; empty text when the bundle has none of them.
std::string planning_section(const nlohmann::ordered_json& bundle);

}  // namespace vellumor::interfaces
