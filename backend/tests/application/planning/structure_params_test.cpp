/*
 * Pins the exact results of the pure functions that turn a target chapter count into a story
 * structure, spread chapters over parts and acts, and set output budgets. The tests are tables of
 * inputs and expected values without a fixture, so they can run in any order. Most rows sit at or
 * just past a band edge, where a changed comparison shows up first.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "application/planning/structure_params.h"

using namespace vellumor::application;

namespace {

// The slash is added only once something has been written, so an empty list gives an empty string.
// The parentheses matter, because + binds tighter than ?: and would otherwise join the number to
// "/" alone.
std::string joined(const std::vector<int>& values) {
  std::string out;
  for (int value : values) out += (out.empty() ? "" : "/") + std::to_string(value);
  return out;
}

TEST(StructureParamsTest, SizingRowsFollowTheTargetBands) {
  struct Row {
    int target;
    int parts, volumes, acts, chapters;
  };
  // Chapters per act are rounded down but have a lower bound in each band: 50 chapters over 1×2×3
  // = 6 acts give 8, and 5000 over 6×6×10 = 360 give 13, while 10 over 3 acts still gives 5. The
  // planned total can therefore exceed the target.
  const Row kRows[] = {
      {0, 1, 1, 3, 5},    {10, 1, 1, 3, 5},     {30, 1, 1, 3, 10},   {31, 1, 2, 3, 5},
      {50, 1, 2, 3, 8},   {51, 1, 2, 4, 6},     {80, 1, 2, 4, 10},   {81, 2, 3, 4, 6},
      {100, 2, 3, 4, 6},  {101, 2, 3, 5, 6},    {121, 3, 3, 5, 6},   {200, 3, 3, 5, 6},
      {201, 3, 3, 5, 8},  {301, 4, 3, 6, 8},    {351, 4, 4, 6, 8},   {501, 4, 4, 7, 10},
      {801, 5, 5, 8, 10}, {1501, 6, 6, 10, 10}, {5000, 6, 6, 10, 13}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.target);
    const StructureParams params = calculate_structure_params(row.target);
    EXPECT_EQ(params.parts, row.parts);
    EXPECT_EQ(params.volumes_per_part, row.volumes);
    EXPECT_EQ(params.acts_per_volume, row.acts);
    EXPECT_EQ(params.chapters_per_act, row.chapters);
    EXPECT_EQ(params.total_acts, row.parts * row.volumes * row.acts);
  }
}

TEST(StructureParamsTest, ReasoningNamesTheBandAndTheProduct) {
  EXPECT_EQ(calculate_structure_params(30).reasoning,
            "短篇(30章)：1部×1卷×3幕，每幕10章，经典三幕剧");
  EXPECT_EQ(calculate_structure_params(51).reasoning, "中短篇(51章)：1部×2卷×4幕=8幕，每幕6章");
  EXPECT_EQ(calculate_structure_params(200).reasoning, "中篇(200章)：3部×3卷×5幕≈45幕，每幕6章");
  EXPECT_EQ(calculate_structure_params(801).reasoning,
            "超长篇(801章)：5部×5卷×8幕≈200幕，每幕10章（动态扩展）");
}

TEST(StructureParamsTest, ChaptersAreDistributedOverParts) {
  EXPECT_EQ(joined(calculate_chapter_distribution(100, 1)), "100");
  EXPECT_EQ(joined(calculate_chapter_distribution(100, 2)), "40/60");
  EXPECT_EQ(joined(calculate_chapter_distribution(100, 3)), "25/50/25");
  EXPECT_EQ(joined(calculate_chapter_distribution(100, 4)), "20/30/30/20");
  EXPECT_EQ(joined(calculate_chapter_distribution(100, 5)), "20/20/20/20/20");
  // 101 does not divide by 5, and the odd chapter lands in the fourth part, not the last.
  EXPECT_EQ(joined(calculate_chapter_distribution(101, 5)), "20/20/20/21/20");
}

TEST(StructureParamsTest, RebalanceAddsUpToTheTarget) {
  struct Row {
    std::vector<int> estimates;
    int target;
    std::string expected;
  };
  // In the row for 22, the weights are 10, 1, 1, 10. One chapter each leaves 18 to share: whole
  // shares are 8, 0, 0, 8, and the last two go to the largest remainders, the middle acts.
  const std::vector<Row> kRows = {
      // All equal: the earliest acts take the leftover chapters.
      {std::vector<int>(27, 3), 100, "4/4/4/4/4/4/4/4/4/4/4/4/4/4/4/4/4/4/4/3/3/3/3/3/3/3/3"},
      {std::vector<int>(8, 1), 10, "2/2/1/1/1/1/1/1"},
      // Fewer chapters than acts: no minimum, the last acts get nothing.
      {std::vector<int>(8, 1), 5, "1/1/1/1/1/0/0/0"},
      // Weights follow the estimates; a zero or negative estimate weighs 1.
      {{10, 0, -4, 10}, 22, "9/2/2/9"},
      {{}, 10, ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.target);
    const std::vector<int> balanced = rebalance_chapter_estimates(row.estimates, row.target);
    EXPECT_EQ(joined(balanced), row.expected);
    // With no acts there is nowhere to put the chapters, so the sum rule cannot hold for the empty
    // row.
    if (!balanced.empty()) {
      EXPECT_EQ(std::accumulate(balanced.begin(), balanced.end(), 0), row.target);
    }
  }
}

TEST(StructureParamsTest, OutputBudgetsAreClamped) {
  EXPECT_EQ(precise_macro_output_budget({3, 3, 3}), 8888);
  EXPECT_EQ(precise_macro_output_budget({1, 1, 1}), 3072);
  EXPECT_EQ(precise_macro_output_budget({10, 10, 10}), 12000);
  // A missing key counts as 0 in the budget (and 3 in the skeleton).
  EXPECT_EQ(precise_macro_output_budget({3, std::nullopt, 3}), 3072);
  EXPECT_EQ(precise_repair_output_budget(0), 1536);
  // Lies between the bounds 1536 and 6000, so this row checks the computed value itself.
  EXPECT_EQ(precise_repair_output_budget(10), 3968);
  EXPECT_EQ(precise_repair_output_budget(100), 6000);
}

}  // namespace
