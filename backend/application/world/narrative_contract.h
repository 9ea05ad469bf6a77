#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "application/world/worldbuilding_slices.h"

namespace vellumor::domain::bible {
class Bible;
class BibleRepository;
}  // namespace vellumor::domain::bible
namespace vellumor::persistence {
class WorldbuildingRepository;
}

// The narrative contract: the style convention, the five-dimension
// worldbuilding and the hard world rules the author confirmed, rendered as
// fixed Chinese text blocks for prompts. The builders never fail on missing
// input; they answer empty text.
namespace vellumor::application::world {

inline constexpr const char* kWorldbuildingHeading = "【世界观五维（作者确认）】";
inline constexpr const char* kStyleConventionHeading = "【文风与叙述公约】";
inline constexpr const char* kWorldRulesHeading = "【世界规则条目（Bible）】";
inline constexpr const char* kCulturalTaboosHeading = "【文化禁忌】";

// The entity's own contract fields when it has schema version 2 or more and
// a non-empty dimensions document; otherwise the entity's slices merged over
// the bible's world settings.
Slices load_merged_worldbuilding_slices(const domain::bible::Bible* bible,
                                        const domain::bible::Worldbuilding* worldbuilding);

std::string format_worldbuilding_slices_for_prompt(const Slices* slices);
// worldbuilding_full, then one block per contract dimension.
nlohmann::ordered_json build_worldbuilding_prompt_fields(
    const domain::bible::Bible* bible, const domain::bible::Worldbuilding* worldbuilding,
    const Slices* slices = nullptr);
// The block from the entity's flat fields.
std::string format_worldbuilding_for_prompt(const domain::bible::Worldbuilding* worldbuilding);
std::string format_style_notes_for_prompt(const domain::bible::Bible* bible);
// Only world settings of type "rule".
std::string format_world_setting_rules_for_prompt(const domain::bible::Bible* bible);
// Style, worldbuilding (from `slices` when given, else the flat fields) and
// rules, joined by a blank line.
std::string build_narrative_contract_block(const domain::bible::Bible* bible,
                                           const domain::bible::Worldbuilding* worldbuilding,
                                           const Slices* slices = nullptr);
std::string build_narrative_contract_for_sources(const domain::bible::Bible* bible,
                                                 const domain::bible::Worldbuilding* worldbuilding);
// Reads both stores; a missing repository or a failing read counts as none.
std::string build_narrative_contract_for_novel(
    const std::string& novel_id, domain::bible::BibleRepository* bibles,
    persistence::WorldbuildingRepository* worldbuildings);
// {world_rules, taboos, atmosphere} of the blueprint node.
nlohmann::ordered_json build_ctx_blueprint_outputs(
    const domain::bible::Bible* bible, const domain::bible::Worldbuilding* worldbuilding,
    const Slices* slices = nullptr);

}  // namespace vellumor::application::world
