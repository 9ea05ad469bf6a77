/*
 * Feeds storyline chapter ranges to compute_storyline_graph and checks the merge points and the
 * number of covered chapters. A merge point stands for an unbroken run of chapters in which at
 * least two ranges overlap.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "domain/storyline/storyline_graph.h"

namespace {

using vellumor::domain::compute_storyline_graph;
using vellumor::domain::StorylineSpan;

struct ExpectedPoint {
  std::int64_t chapter;
  // A set, because the order of the ids is not compared here; the description text does show an
  // order.
  std::set<std::string> ids;
  std::string description;
};

struct Case {
  const char* name;
  std::vector<StorylineSpan> spans;
  // Counts chapters covered by at least one range, not the highest chapter: 1 to 5 and 7 to 9 give
  // 8.
  std::int64_t total_chapters;
  std::vector<ExpectedPoint> points;
};

// The description of a run that is not the last joins its ids in span order.
TEST(StorylineGraphTest, MergePointsAndCoverageComeFromRangeEndPoints) {
  // Ranges include both ends. With A 1-4, B 2-6 and C 5-6, two ranges overlap in each of chapters
  // 2 to 6, so there is one run, and it takes the ids present at chapter 2.
  const std::vector<Case> cases = {
      {"two overlapping",
       {{"A", 1, 10}, {"B", 8, 12}},
       12,
       {{8, {"A", "B"}, "第8-10章：多线汇合推进"}}},
      {"two runs",
       {{"A", 1, 5}, {"B", 3, 4}, {"C", 7, 9}, {"D", 8, 8}},
       8,
       {{3, {"A", "B"}, "第3-4章：A、B 汇合"}, {8, {"C", "D"}, "第8-8章：多线汇合推进"}}},
      {"apart", {{"A", 1, 3}, {"B", 5, 6}}, 5, {}},
      {"alone", {{"A", 1, 100000000}}, 100000000, {}},
      {"ids of the run's first chapter only",
       {{"A", 1, 4}, {"B", 2, 6}, {"C", 5, 6}},
       6,
       {{2, {"A", "B"}, "第2-6章：多线汇合推进"}}},
      {"reversed range covers nothing", {{"A", 5, 3}, {"B", 4, 4}}, 1, {}},
      {"a repeated id counts twice",
       {{"A", 1, 2}, {"A", 2, 3}},
       3,
       {{2, {"A"}, "第2-2章：多线汇合推进"}}},
      {"touching runs join",
       {{"A", 1, 4}, {"B", 1, 2}, {"C", 3, 4}},
       4,
       {{1, {"A", "B"}, "第1-4章：多线汇合推进"}}},
      {"none", {}, 0, {}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const auto graph = compute_storyline_graph(item.spans);
    EXPECT_EQ(graph.total_chapters, item.total_chapters);
    // Stops the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(graph.merge_points.size(), item.points.size());
    for (std::size_t i = 0; i < item.points.size(); ++i) {
      const auto& point = graph.merge_points[i];
      EXPECT_EQ(point.chapter_number, item.points[i].chapter);
      EXPECT_EQ(std::set<std::string>(point.storyline_ids.begin(), point.storyline_ids.end()),
                item.points[i].ids);
      // The set above would hide a repeated id; the size shows that the point lists it once.
      EXPECT_EQ(point.storyline_ids.size(), item.points[i].ids.size());
      EXPECT_EQ(point.merge_type, "convergence");
      EXPECT_EQ(point.description, item.points[i].description);
    }
  }
}

}  // namespace
