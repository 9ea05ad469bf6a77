#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where a book's storylines run together, computed from their ranges' end
// points alone: the cost follows the number of storylines, never the length
// of a range (ranges have no upper bound).
namespace vellumor::domain {

struct StorylineSpan {
  std::string id;
  std::int64_t start = 0;  // first chapter, inclusive
  std::int64_t end = 0;    // last chapter, inclusive; below start: covers nothing
};

struct StorylineMergePoint {
  std::int64_t chapter_number = 0;         // first chapter of the run
  std::vector<std::string> storyline_ids;  // distinct ids covering that chapter, in span order
  std::string merge_type = "convergence";
  std::string description;
};

struct StorylineGraph {
  std::vector<StorylineMergePoint> merge_points;  // ascending
  std::int64_t total_chapters = 0;                // chapters inside at least one range
};

// Chapters covered by two or more spans (a repeated id counts each time) are
// cut into runs of consecutive numbers; each run is one merge point whose
// description is "第{first}-{last}章：" followed by its ids joined by "、" and
// " 汇合", or, for the last run, by "多线汇合推进". Fewer than two spans give
// no merge point.
StorylineGraph compute_storyline_graph(const std::vector<StorylineSpan>& spans);

}  // namespace vellumor::domain
