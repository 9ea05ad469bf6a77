/*
 * Turns a target chapter count into a grid of parts, volumes and acts, spreads chapters over parts
 * or acts, and bounds the output budgets of planning calls. Sizing picks a tier by target and
 * derives the chapters per act from it. A requested grid takes another path: its JSON values are
 * read loosely into a preference, whose counts then set the macro budget.
 */
#include "application/planning/structure_params.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/unicode.h"

namespace vellumor::application {

namespace {

// One size tier. The minimum is a floor for chapters per act; the three strings only shape the
// reasoning sentence and point to literals, so nothing owns them.
struct Grid {
  int parts;
  int volumes_per_part;
  int acts_per_volume;
  int min_chapters_per_act;
  const char* label;
  const char* suffix;
  const char* product_sign;
};

// Tiers are tested in ascending order with inclusive upper bounds, so each test relies on the
// earlier ones having failed. A target of 120 gets 2 parts, 3 volumes and 5 acts; 121 gets 3
// parts.
Grid grid_for(int target) {
  if (target <= 30) return {1, 1, 3, 5, "短篇", "", "="};
  if (target <= 80) return {1, 2, target > 50 ? 4 : 3, 5, "中短篇", "", "="};
  if (target <= 200) return {target <= 120 ? 2 : 3, 3, target > 100 ? 5 : 4, 6, "中篇", "", "≈"};
  if (target <= 500) {
    return {target <= 300 ? 3 : 4, target <= 350 ? 3 : 4, target > 300 ? 6 : 5, 8, "长篇", "", "≈"};
  }
  if (target <= 800) return {4, 4, 7, 10, "超长篇", "（动态扩展）", "≈"};
  if (target <= 1500) return {5, 5, 8, 10, "超长篇", "（动态扩展）", "≈"};
  return {6, 6, 10, 10, "超长篇", "（动态扩展）", "≈"};
}

}  // namespace

std::optional<int> loose_whole_number(const nlohmann::ordered_json& value) {
  constexpr double kLow = std::numeric_limits<int>::min();
  constexpr double kHigh = std::numeric_limits<int>::max();
  double number = 0;
  // Unsigned comes first because is_number_integer is also true for unsigned values, and reading a
  // very large one as signed would turn it negative.
  if (value.is_number_unsigned()) {
    number = static_cast<double>(value.get<unsigned long long>());
  } else if (value.is_number_integer()) {
    number = static_cast<double>(value.get<long long>());
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = text::strip(value.get_ref<const std::string&>());
    try {
      std::size_t used = 0;
      number = std::stod(text, &used);
      // The whole text must be numeric: "3.9" passes and ends as 3, while "12x" stops early and is
      // rejected. Empty text makes stod throw and gives nullopt too.
      if (used != text.size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Must precede the clamp: NaN would pass through it, and casting NaN to int is undefined.
  if (!std::isfinite(number)) return std::nullopt;
  // Clamped: a huge estimate must not wrap into a negative count.
  return static_cast<int>(std::clamp(std::trunc(number), kLow, kHigh));
}

nlohmann::ordered_json StructureParams::to_dict() const {
  return {{"parts", parts},
          {"volumes_per_part", volumes_per_part},
          {"acts_per_volume", acts_per_volume},
          {"chapters_per_act", chapters_per_act},
          {"total_acts", total_acts},
          {"reasoning", reasoning}};
}

StructureParams calculate_structure_params(int target_chapters) {
  // The raised target is also the one printed in the reasoning, so a request for 4 chapters reads
  // as 10.
  const int target = std::max(target_chapters, 10);
  const Grid grid = grid_for(target);
  StructureParams params;
  params.parts = grid.parts;
  params.volumes_per_part = grid.volumes_per_part;
  params.acts_per_volume = grid.acts_per_volume;
  params.total_acts = grid.parts * grid.volumes_per_part * grid.acts_per_volume;
  // The division rounds down and the tier's floor may then win, so the grid can exceed the target:
  // 120 chapters over 30 acts is 4 each, raised to 6, or 180 in all.
  params.chapters_per_act = std::max(target / params.total_acts, grid.min_chapters_per_act);
  if (target <= 30) {
    params.reasoning = fmt::format("短篇({}章)：1部×1卷×3幕，每幕{}章，经典三幕剧", target,
                                   params.chapters_per_act);
  } else {
    params.reasoning =
        fmt::format("{}({}章)：{}部×{}卷×{}幕{}{}幕，每幕{}章{}", grid.label, target, params.parts,
                    params.volumes_per_part, params.acts_per_volume, grid.product_sign,
                    params.total_acts, params.chapters_per_act, grid.suffix);
  }
  return params;
}

StructurePreference StructurePreference::from_json(const nlohmann::ordered_json& map) {
  StructurePreference preference;
  // A key with an unreadable value ends as nullopt, just like a missing key, so the same defaults
  // apply to both.
  if (const auto it = map.find("parts"); it != map.end())
    preference.parts = loose_whole_number(*it);
  if (const auto it = map.find("volumes_per_part"); it != map.end())
    preference.volumes_per_part = loose_whole_number(*it);
  if (const auto it = map.find("acts_per_volume"); it != map.end())
    preference.acts_per_volume = loose_whole_number(*it);
  return preference;
}

std::vector<int> calculate_chapter_distribution(int target_chapters, int parts) {
  const int target = target_chapters;
  if (parts <= 1) return {target};
  if (parts == 2) {
    // The last part takes what truncation drops: 99 chapters give 39 and 60.
    const int first = static_cast<int>(target * 0.4);
    return {first, target - first};
  }
  if (parts == 3) {
    // Both edges are truncated and the middle absorbs the loss: 50 chapters give 12, 26 and 12.
    const int edge = static_cast<int>(target * 0.25);
    return {edge, target - 2 * edge, edge};
  }
  const int edge = static_cast<int>(target * 0.2);
  const int middle_total = target - 2 * edge;
  // Every slot starts with the edge share; the middle ones are overwritten below. The last middle
  // part takes the division's leftover, so the sum stays exact: 101 chapters in 5 parts give 20,
  // 20, 20, 21, 20.
  std::vector<int> shares(static_cast<std::size_t>(parts), edge);
  const int middle_parts = parts - 2;
  const int each = middle_total / middle_parts;
  for (int index = 1; index < parts - 2; ++index) shares[static_cast<std::size_t>(index)] = each;
  shares[static_cast<std::size_t>(parts - 2)] = middle_total - each * (middle_parts - 1);
  return shares;
}

// Example: estimates 5, 3, 2 with target 12. One chapter each leaves 9 to share by weight: 4, 2
// and 1, with fractions .5, .7 and .8. The 2 still left go to the third and second acts, giving 5,
// 4, 3.
std::vector<int> rebalance_chapter_estimates(const std::vector<int>& estimates,
                                             int target_chapters) {
  const int count = static_cast<int>(estimates.size());
  if (count == 0) return {};
  // With fewer chapters than acts some acts must get 0, so the whole target is shared by weight. A
  // negative target yields all zeros.
  const int minimum = target_chapters >= count ? 1 : 0;
  const long long remainder =
      std::max(0LL, static_cast<long long>(target_chapters) - 1LL * minimum * count);
  std::vector<long long> weights;
  weights.reserve(estimates.size());
  // Raising zero or negative estimates to 1 also keeps the weight sum above zero for the division
  // below.
  for (int estimate : estimates) weights.push_back(std::max(estimate, 1));
  const long long weight_sum = std::accumulate(weights.begin(), weights.end(), 0LL);

  std::vector<int> result(estimates.size(), minimum);
  std::vector<std::pair<double, int>> fractions;  // (fractional part, act index)
  long long allocated = 0;
  for (int index = 0; index < count; ++index) {
    // Exact integer arithmetic keeps the remainders comparable without drift.
    const long long numerator = weights[static_cast<std::size_t>(index)] * remainder;
    const long long whole = numerator / weight_sum;
    result[static_cast<std::size_t>(index)] += static_cast<int>(whole);
    allocated += whole;
    fractions.emplace_back(
        static_cast<double>(numerator % weight_sum) / static_cast<double>(weight_sum), index);
  }
  // Stability matters: entries were added in act order, so equal fractions keep the earlier act
  // first.
  std::stable_sort(fractions.begin(), fractions.end(),
                   [](const auto& left, const auto& right) { return left.first > right.first; });
  // The leftover equals the sum of the fractions, each below 1, so it is smaller than the act
  // count and rank stays inside the list.
  for (long long left = remainder - allocated, rank = 0; left > 0; --left, ++rank) {
    ++result[static_cast<std::size_t>(fractions[static_cast<std::size_t>(rank)].second)];
  }
  return result;
}

// A 3×3×3 grid counts 9 volumes and 27 acts: 2048 + 3600 + 3240 = 8888. An empty grid counts 0
// volumes and 1 act, giving 2168, which the floor lifts to 3072.
int precise_macro_output_budget(const StructurePreference& preference) {
  const int volumes = preference.counted_volumes();
  const int acts = std::max(volumes * preference.acts_per_volume.value_or(0), 1);
  return std::min(12000, std::max(3072, 2048 + 400 * volumes + 120 * acts));
}

// The floor of 1536 holds up to 2 acts, 5 acts give 2368, and from 17 acts on the cap of 6000
// applies.
int precise_repair_output_budget(int incomplete_acts) {
  return std::min(6000, std::max(1536, 768 + 320 * incomplete_acts));
}

}  // namespace vellumor::application
