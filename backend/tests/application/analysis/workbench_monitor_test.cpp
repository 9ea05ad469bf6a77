/*
 * Checks the numbers and JSON shape of the chapter tension curve and the foreshadowing counters.
 * Rows are built in memory and passed to free functions, and the returned JSON is read key by key.
 * The rule for unscored rows also has its own table, because the curve's average, extremes and low
 * run depend on leaving those rows out.
 */
#include "application/analysis/workbench_monitor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellumor::application {
namespace {

// The non-null plot default matters: a composite of 50 with a null plot counts as unscored, so
// scored(1, 50) would otherwise drop out of the flat-curve test.
ChapterTensionRow scored(int number, std::optional<double> score,
                         std::optional<double> plot = 10.0) {
  return {number, "", "completed", score, plot};
}

TEST(WorkbenchMonitorTest, TensionCurveSkipsUnscoredChapters) {
  const auto curve = tension_curve(
      "n1", {scored(3, 35), scored(1, 72.5), scored(2, -1), scored(5, 45), scored(4, 38)});
  ASSERT_EQ(curve["points"].size(), 5u);
  // Composites are divided by ten and sorted by chapter; unscored chapter 2 keeps its point, at
  // 0.0.
  const double kTensions[] = {7.25, 0.0, 3.5, 3.8, 4.5};
  for (int index = 0; index < 5; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(curve["points"][index]["chapter"], index + 1);
    EXPECT_DOUBLE_EQ(curve["points"][index]["tension"].get<double>(), kTensions[index]);
    EXPECT_EQ(curve["points"][index]["evaluated"], index != 1);
  }
  EXPECT_EQ(curve["points"][0]["title"], "第1章");
  const auto& stats = curve["stats"];
  EXPECT_EQ(stats["evaluated_count"], 4);
  EXPECT_EQ(stats["unevaluated_count"], 1);
  // Chapters 3 and 4 (3.5 and 3.8) form the run; 4.5 ends it, and the 0.0 of unscored chapter 2
  // does not lengthen it.
  EXPECT_EQ(stats["consecutive_low"], 2);
  EXPECT_DOUBLE_EQ(stats["avg_tension"].get<double>(), 4.8);
  EXPECT_DOUBLE_EQ(stats["max_tension"].get<double>(), 7.2);  // 7.25 rounds half to even
  EXPECT_DOUBLE_EQ(stats["min_tension"].get<double>(), 3.5);
}

// Fault: a never-scored chapter (composite 50.0, null plot tension) counted
// as scored unless it was a draft.
TEST(WorkbenchMonitorTest, UnscoredRule) {
  struct Case {
    const char* name;
    ChapterTensionRow row;
    bool unscored;
  };
  const Case kCases[] = {
      {"null composite", {1, "", "draft", std::nullopt, 50.0}, true},
      {"marker -1", {1, "", "completed", -1.0, 60.0}, true},
      {"fresh draft", {1, "", "draft", 50.0, std::nullopt}, true},
      {"fresh completed row", {1, "", "completed", 50.0, std::nullopt}, true},
      {"scored at 50", {1, "", "draft", 50.0, 50.0}, false},
      {"scored low", {1, "", "draft", 12.0, std::nullopt}, false},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_unscored_tension(row.row), row.unscored);
  }
}

TEST(WorkbenchMonitorTest, FlatCurveNeedsThreeScoredChapters) {
  const auto three = tension_curve("n1", {scored(1, 50), scored(2, 52), scored(3, 55)});
  // Tensions 5.0, 5.2 and 5.5 have squared deviations summing to 0.1267; divided by three that is
  // 0.0422, rounded to 0.04.
  EXPECT_DOUBLE_EQ(three["stats"]["variance"].get<double>(), 0.04);
  EXPECT_TRUE(three["stats"]["is_flat"].get<bool>());
  EXPECT_FALSE(tension_curve("n1", {scored(1, 50), scored(2, 52)})["stats"]["is_flat"].get<bool>());
  const auto none = tension_curve("n1", {scored(1, std::nullopt)});
  EXPECT_EQ(none["stats"]["unevaluated_count"], 1);
  EXPECT_EQ(none["stats"]["evaluated_count"], 0);
  EXPECT_TRUE(tension_curve("n1", {})["points"].empty());
}

TEST(WorkbenchMonitorTest, ForeshadowStatistics) {
  // At chapter 15 the open item from chapter 3 is at risk and the one from chapter 12 is not.
  // Comparing the dump also fixes the key order.
  const auto stats = foreshadow_statistics({{3, false}, {12, false}, {1, true}}, 15);
  EXPECT_EQ(
      stats.dump(),
      R"({"total_planted":3,"total_resolved":1,"pending":2,"forgotten_risk":1,"resolution_rate":33.3})");
  // With nothing planted the rate is 0.0 rather than a division by zero.
  EXPECT_EQ(foreshadow_statistics({}, 0)["resolution_rate"], 0.0);
}

}  // namespace
}  // namespace vellumor::application
