#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The one sizing rule of the planning system and the arithmetic that spreads
// a target chapter count over a book's parts and acts. Pure functions.
namespace vellumor::application {

// A recommendation for a target chapter count; nothing forces
// total_acts × chapters_per_act to equal the target.
struct StructureParams {
  int parts = 1;
  int volumes_per_part = 1;
  int acts_per_volume = 3;
  int chapters_per_act = 5;
  int total_acts = 3;     // parts × volumes_per_part × acts_per_volume
  std::string reasoning;  // a Chinese sentence for log lines

  // {"parts", "volumes_per_part", "acts_per_volume", "chapters_per_act",
  // "total_acts", "reasoning"}.
  nlohmann::ordered_json to_dict() const;
};

// A whole number read loosely from a model's or a client's value: an
// integer, a real number without its fraction, or numeric text; nullopt for
// anything else (and for non-finite numbers).
std::optional<int> loose_whole_number(const nlohmann::ordered_json& value);

// Sizes a book; targets below 10 are sized as 10.
StructureParams calculate_structure_params(int target_chapters);

// The author's fixed grid of precise planning. A missing key is 3 in the
// skeleton and the prompts, but 0 in the progress total and the budget.
struct StructurePreference {
  std::optional<int> parts;
  std::optional<int> volumes_per_part;
  std::optional<int> acts_per_volume;

  int parts_or_default() const { return parts.value_or(3); }
  int volumes_per_part_or_default() const { return volumes_per_part.value_or(3); }
  int acts_per_volume_or_default() const { return acts_per_volume.value_or(3); }
  // parts × volumes per part, missing keys counted as 0: the progress total.
  int counted_volumes() const { return parts.value_or(0) * volumes_per_part.value_or(0); }

  // Reads whole numbers (or numeric values) under the three keys; other keys
  // and values that are not numbers are ignored. `map` must be an object.
  static StructurePreference from_json(const nlohmann::ordered_json& map);
};

// Chapters per part: 40/60 for two parts, 25/50/25 for three, 20% for the
// first and last of four or more with the rest shared by the middle parts.
// Every product keeps only its whole part. `parts` ≥ 1.
std::vector<int> calculate_chapter_distribution(int target_chapters, int parts);

// Spreads `target` over acts weighted by their estimates (each at least 1), so
// the results add up to the target: a minimum of 1 per act when the target
// allows it, the rest by largest remainder, ties to the earlier act.
std::vector<int> rebalance_chapter_estimates(const std::vector<int>& estimates,
                                             int target_chapters);

// Output tokens asked of the precise macro call: min(12000, max(3072,
// 2048 + 400 × volumes + 120 × acts)), missing grid keys counted as 0.
int precise_macro_output_budget(const StructurePreference& preference);
// Output tokens asked of the repair call for `incomplete_acts` acts.
int precise_repair_output_budget(int incomplete_acts);

}  // namespace vellumor::application
