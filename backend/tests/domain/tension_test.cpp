/*
 * Covers three linked ways of expressing tension: levels from 1 to 10, scores from 0 to 100 in
 * several dimensions, and a plot arc that yields the expected level for a chapter or a percentage
 * for a beat inside it. The arc interpolates between plot points sorted by chapter. The tests
 * concentrate on edges: band limits, rounding ties, chapters outside the points, and empty arcs.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/tension/plot_arc.h"
#include "domain/tension/tension_dimensions.h"
#include "domain/tension/tension_level.h"

namespace vellumor::domain {
namespace {

TEST(TensionLevelTest, ScoresFallIntoUnevenBands) {
  // Upper limits belong to the lower band: 10 is level 1 and 10.5 is level 2. The bands differ in
  // width, 20 to 35 for level 3 but 85 to 94 for level 9. Scores below 0 or above 100 fall into
  // the end bands.
  const std::pair<double, int> kRows[] = {
      {-5, 1}, {0, 1},    {10, 1}, {10.5, 2}, {20, 2}, {20.1, 3}, {35, 3},    {35.1, 4}, {45, 4},
      {55, 5}, {55.5, 6}, {65, 6}, {75, 7},   {85, 8}, {94, 9},   {94.5, 10}, {100, 10}, {180, 10},
  };
  for (const auto& [score, level] : kRows) {
    SCOPED_TRACE(score);
    EXPECT_EQ(tension_level_number(tension_level_from_score(score)), level);
  }
}

TEST(TensionLevelTest, DisplayNamesAndUnknownNumbers) {
  EXPECT_EQ(display_name(TensionLevel::kLow), "死水");
  EXPECT_EQ(display_name(TensionLevel::kTension9), "巅峰");
  EXPECT_EQ(display_name(TensionLevel::kPeak), "极限");
  // Looking up a name tolerates a number out of range, while converting the number to a level
  // throws.
  EXPECT_EQ(tension_level_display_name(0), "未知");
  EXPECT_EQ(tension_level_display_name(11), "未知");
  EXPECT_THROW(tension_level_from_number(11), std::invalid_argument);
}

TEST(TensionDimensionsTest, RawScoresAreClampedAndWeighted) {
  // Raw scores are clamped before weighting. In the first row 120 becomes 100 and -3 becomes 0, so
  // the composite is 0.4 × 100 + 0.3 × 0 + 0.3 × 50 = 55.
  struct Row {
    double plot, emotional, pacing;
    double stored_plot, stored_emotional, composite;
  } rows[] = {
      {120, -3, 50, 100, 0, 55.0},
      {80, 60, 50, 80, 60, 65.0},
      {33, 33, 34, 33, 33, 33.3},
      // 0.4 × 12.5 + 0.3 × 12.5 + 0.3 × 12.5 is 12.5 exactly; one decimal keeps it.
      {12.5, 12.5, 12.5, 12.5, 12.5, 12.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.plot) + "/" + std::to_string(row.emotional));
    const auto dims = TensionDimensions::from_raw_scores(row.plot, row.emotional, row.pacing);
    EXPECT_EQ(dims.plot_tension(), row.stored_plot);
    EXPECT_EQ(dims.emotional_tension(), row.stored_emotional);
    EXPECT_DOUBLE_EQ(dims.composite_score(), row.composite);
    EXPECT_TRUE(dims.is_evaluated());
  }
}

TEST(TensionDimensionsTest, RangeIsZeroToHundredOrTheUnevaluatedMarker) {
  try {
    // The constructor does not clamp as from_raw_scores does; it throws and names the dimension at
    // fault.
    TensionDimensions(101, 50, 50, 50);
    FAIL() << "accepted 101";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "plot_tension must be 0-100 or -1 (unevaluated), got 101.0");
  }
  try {
    // Just -1 is the marker for a missing evaluation; other negative values are out of range.
    TensionDimensions(50, 50, -0.5, 50);
    FAIL() << "accepted -0.5";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "pacing_tension must be 0-100 or -1 (unevaluated), got -0.5");
  }
  EXPECT_EQ(TensionDimensions(-1, -1, -1, -1), TensionDimensions::unevaluated());
  EXPECT_FALSE(TensionDimensions::unevaluated().is_evaluated());
  EXPECT_EQ(TensionDimensions::neutral().composite_score(), 50.0);
}

PlotPoint point(int chapter, TensionLevel level) {
  return PlotPoint(chapter, PlotPointType::kRisingAction, "转折", level);
}

PlotArc arc_with(std::vector<PlotPoint> points, std::string interpolation = "smoothstep") {
  return PlotArc("arc", NovelId("n1"), std::move(points), "", "", std::move(interpolation));
}

// Lists the level numbers for both end chapters and those between, each followed by a space, so a
// whole curve can be compared as one string.
std::string levels(const PlotArc& arc, int from, int to) {
  std::string out;
  for (int chapter = from; chapter <= to; ++chapter) {
    out += std::to_string(tension_level_number(arc.get_expected_tension(chapter))) + " ";
  }
  return out;
}

TEST(PlotArcTest, InterpolatesBetweenPointsWithHalfEvenRounding) {
  const std::vector<PlotPoint> wide = {point(10, TensionLevel::kRipple),
                                       point(20, TensionLevel::kPeak)};
  // Smoothstep weights progress t as 3t² - 2t³. At chapter 13, t is 0.3 and the weight 0.216, so
  // the level is 2 + 8 × 0.216 = 3.728, rounded to 4. An unknown mode gives the same curve.
  EXPECT_EQ(levels(arc_with(wide), 10, 20), "2 2 3 4 5 6 7 8 9 10 10 ");
  EXPECT_EQ(levels(arc_with(wide, "no-such-mode"), 10, 20), "2 2 3 4 5 6 7 8 9 10 10 ");
  // In step mode the chapters between two points take the level of the later one.
  EXPECT_EQ(levels(arc_with(wide, "step"), 11, 19), "10 10 10 10 10 10 10 10 10 ");
  // 2 + 8 × 0.3 = 4.4, which rounds to 4.
  EXPECT_EQ(tension_level_number(arc_with(wide, "linear").get_expected_tension(13)), 4);
  // At this chapter smoothstep gives 8, so the 9 shows that hermite is a curve of its own.
  EXPECT_EQ(tension_level_number(arc_with(wide, "hermite").get_expected_tension(17)), 9);
  // Flat before the first point and after the last.
  EXPECT_EQ(levels(arc_with(wide), 1, 3), "2 2 2 ");
  EXPECT_EQ(levels(arc_with(wide), 25, 26), "10 10 ");

  // 5.5 rounds to 6 and 4.5 to 4.
  const auto up = arc_with({point(1, TensionLevel::kMedium), point(3, TensionLevel::kHigh)});
  // Chapter 2 lies halfway, where the smoothstep weight is exactly 0.5. Rounding halves upwards
  // would pass this check but give 5 in the next one.
  EXPECT_EQ(tension_level_number(up.get_expected_tension(2)), 6);
  const auto tie = arc_with({point(1, TensionLevel::kMedium), point(3, TensionLevel::kSurge)});
  EXPECT_EQ(tension_level_number(tie.get_expected_tension(2)), 4);
}

TEST(PlotArcTest, EmptyArcExpectsMediumAndRefusesChapterZero) {
  const PlotArc arc = arc_with({});
  EXPECT_EQ(arc.slug, "default");
  EXPECT_EQ(arc.get_expected_tension(1), TensionLevel::kMedium);
  EXPECT_EQ(arc.get_expected_tension_100(500), 40);
  for (int chapter : {0, -1}) {
    SCOPED_TRACE(chapter);
    try {
      arc.get_expected_tension(chapter);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "情节点的章节号须从第 1 章起，请填写不小于 1 的章节号");
    }
    // The next-point lookup refuses these chapters too, even though the arc has no points to
    // search.
    EXPECT_THROW(arc.get_next_plot_point(chapter), std::invalid_argument);
  }
}

TEST(PlotArcTest, AddedPointsStayInChapterOrderStably) {
  PlotArc arc = arc_with({});
  // Added out of order on purpose. The two points in chapter 2 must keep the order in which they
  // were added.
  arc.add_plot_point(PlotPoint(9, PlotPointType::kClimax, "决战", TensionLevel::kPeak));
  arc.add_plot_point(PlotPoint(2, PlotPointType::kOpening, "先", TensionLevel::kLow));
  arc.add_plot_point(PlotPoint(2, PlotPointType::kTurningPoint, "后", TensionLevel::kStir));
  ASSERT_EQ(arc.key_points.size(), 3u);
  EXPECT_EQ(arc.key_points[0].description(), "先");
  EXPECT_EQ(arc.key_points[1].description(), "后");
  EXPECT_EQ(arc.key_points[2].chapter_number(), 9);

  EXPECT_EQ(arc.get_next_plot_point(1)->description(), "先");
  // The next point is strictly later than the given chapter, so both points in chapter 2 are
  // skipped; after the last point the result is empty.
  EXPECT_EQ(arc.get_next_plot_point(2)->chapter_number(), 9);
  EXPECT_FALSE(arc.get_next_plot_point(9).has_value());
}

TEST(PlotArcTest, PlotPointChecksChapterThenDescription) {
  try {
    // The chapter and the description are both wrong; the message shows that the chapter is
    // checked first.
    PlotPoint(0, PlotPointType::kOpening, " ", TensionLevel::kLow);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "章节号须为 1 或更大，请改为从第 1 章起的章节号");
  }
  try {
    PlotPoint(1, PlotPointType::kOpening, " \n", TensionLevel::kLow);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "情节点的描述不能为空，请写下这一情节点发生了什么后再保存");
  }
  EXPECT_EQ(to_text(PlotPointType::kRisingAction), "rising");
  EXPECT_EQ(plot_point_type_from_text("falling"), PlotPointType::kFallingAction);
}

TEST(PlotArcTest, BeatsTakeThePhaseWhoseRunningWeightFirstExceedsTheirProgress) {
  const PlotArc arc = arc_with({});
  // Progress is the beat index divided by the total. For chapter 4 with 5 beats it runs 0, 0.2,
  // 0.4, 0.6, 0.8. Chapter 3 has a profile of its own with higher percentages.
  struct Row {
    int chapter;
    int total;
    std::string expected;
  } rows[] = {
      {4, 5, "10 30 80 80 40 "},
      {4, 7, "10 10 30 80 80 40 20 "},
      {3, 5, "15 40 85 85 45 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.chapter) + "/" + std::to_string(row.total));
    std::string got;
    for (int beat = 0; beat < row.total; ++beat) {
      got += std::to_string(arc.get_step_tension_for_beat(row.chapter, beat, row.total)) + " ";
    }
    EXPECT_EQ(got, row.expected);
  }
  // Progress exactly 0.15 belongs to the next phase.
  EXPECT_EQ(arc.get_step_tension_for_beat(4, 3, 20), 30);
  // Progress of 1 or more exceeds no running weight, so the last phase's value is used.
  EXPECT_EQ(arc.get_step_tension_for_beat(4, 5, 5), 20);
  EXPECT_EQ(arc.get_step_tension_for_beat(4, 9, 5), 20);
  // With no beats there is nothing to divide by, and a middle value of 50 is returned.
  EXPECT_EQ(arc.get_step_tension_for_beat(4, 0, 0), 50);
  EXPECT_EQ(arc.get_step_tension_profile(2).front().tension_pct, 15);
  EXPECT_EQ(arc.get_step_tension_profile(4), default_step_phases());
}

}  // namespace
}  // namespace vellumor::domain
