#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/planning/structure_params.h"

// Precise macro planning: the fixed skeleton of ids (P1, V1_2, A1_2_3) built
// before any model call, the node updates the model sends for it, and the
// prompt variables of the first pass and of the one repair pass. Pure.
namespace vellumor::application {

// {"parts": [...]}: parts, volumes and acts with node ids, default titles
// ("第1部", "第1卷", "第1幕"), empty descriptions, and for acts the average
// chapter estimate and eight empty content fields.
nlohmann::ordered_json build_precise_skeleton(const StructurePreference& preference,
                                              int target_chapters);

// Every act of the skeleton in tree order.
std::vector<nlohmann::ordered_json*> skeleton_acts(nlohmann::ordered_json& skeleton);

// Applies one entry of "node_updates" to its node: non-empty titles and
// descriptions; for acts also the chapter estimate, the two texts and the
// five lists (a given list replaces the old one, blanks dropped).
void apply_precise_node_update(nlohmann::ordered_json& node, const nlohmann::ordered_json& update);

// Applies every usable entry of the reply's "node_updates" to the skeleton;
// entries for unknown ids, without an id or not maps are ignored.
void merge_precise_structure_updates(nlohmann::ordered_json& skeleton,
                                     const nlohmann::ordered_json& reply);

struct IncompleteAct {
  std::string node_id;
  std::string title;
  std::string description;
  std::vector<std::string> missing_fields;  // in the order of the checks
};

// Acts lacking narrative_goal, emotional_arc, or a non-empty plot_points,
// key_characters or key_locations list.
std::vector<IncompleteAct> find_incomplete_precise_acts(const nlohmann::ordered_json& skeleton);

// Sets every act's estimate so that they add up to the target.
void rebalance_skeleton_acts(nlohmann::ordered_json& skeleton, int target_chapters);

// The precise macro prompt's variables over `story_context`.
nlohmann::ordered_json precise_macro_variables(const StructurePreference& preference,
                                               int target_chapters,
                                               const std::string& story_context);
// The repair prompt's variables for the incomplete acts.
nlohmann::ordered_json precise_repair_variables(const StructurePreference& preference,
                                                int target_chapters,
                                                const std::string& story_context,
                                                const std::vector<IncompleteAct>& incomplete);

// Average chapters per act of the grid: max(target ÷ acts, 1).
int average_chapters_per_act(const StructurePreference& preference, int target_chapters);

}  // namespace vellumor::application
