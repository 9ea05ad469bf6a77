/*
 * Checks how chapter spans become a chapter total and a list of merge points. Each table row goes
 * through compute_storyline_overlap once, and its total, then each point's chapter, ids and text,
 * are compared. The rows are independent and share no state.
 */
#include "interfaces/api/generation/storyline_overlap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace vellumor::interfaces {
namespace {

struct ExpectedPoint {
  long long chapter;
  std::vector<std::string> ids;
  std::string description;
};

TEST(StorylineOverlapTest, MergePointsAreRunsOfSharedChapters) {
  // In the row of adjacent runs, A and B share chapters 2-4 and B and C share 5-6. With no gap
  // between them they form one point, 2-6, which lists only the lines present at chapter 2.
  const struct {
    const char* label;
    std::vector<StorylineSpan> spans;
    std::vector<ExpectedPoint> points;
    long long total_chapters;
  } kCases[] = {
      {"one overlap", {{"A", 1, 10}, {"B", 8, 12}}, {{8, {"A", "B"}, "第8-10章：多线汇合推进"}}, 12},
      {"two runs",
       {{"A", 1, 5}, {"B", 3, 4}, {"C", 7, 9}, {"D", 8, 8}},
       {{3, {"A", "B"}, "第3-4章：A、B 汇合"}, {8, {"C", "D"}, "第8-8章：多线汇合推进"}},
       8},
      {"apart", {{"A", 1, 3}, {"B", 5, 6}}, {}, 5},
      {"single line", {{"A", 1, 100}}, {}, 100},
      {"adjacent runs join; ids of the first chapter only",
       {{"A", 1, 4}, {"B", 2, 6}, {"C", 5, 6}},
       {{2, {"A", "B"}, "第2-6章：多线汇合推进"}},
       6},
      {"a repeated id counts twice", {{"A", 1, 2}, {"A", 2, 3}}, {{2, {"A"}, "第2-2章：多线汇合推进"}}, 3},
      {"a reversed range covers nothing", {{"A", 5, 1}, {"B", 1, 3}}, {}, 3},
      {"far ends stay exact", {{"A", 1, INT_MAX}, {"B", INT_MAX, INT_MAX}},
       {{INT_MAX, {"A", "B"}, "第2147483647-2147483647章：多线汇合推进"}}, INT_MAX},
  };
  for (const auto& c : kCases) {
    const StorylineOverlap overlap = compute_storyline_overlap(c.spans);
    EXPECT_EQ(overlap.total_chapters, c.total_chapters) << c.label;
    // Stops on a size mismatch, because the loop below indexes both lists by the same position.
    ASSERT_EQ(overlap.merge_points.size(), c.points.size()) << c.label;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      const auto& point = overlap.merge_points[i];
      EXPECT_EQ(point.chapter_number, c.points[i].chapter) << c.label;
      // The order of ids within a point is not part of the contract tested here, so a sorted copy
      // is compared.
      auto ids = point.storyline_ids;
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.points[i].ids) << c.label;
      EXPECT_EQ(point.description, c.points[i].description) << c.label;
    }
  }
}

}  // namespace
}  // namespace vellumor::interfaces
