#pragma once

#include <string>
#include <vector>

// Where storylines run together. Computed from the range endpoints alone, so
// the cost grows with the number of storylines, not with their lengths.
namespace vellumor::interfaces {

struct StorylineSpan {
  std::string id;
  long long start = 1;  // first chapter, inclusive
  long long end = 1;    // last chapter, inclusive; below `start` covers nothing
};

struct StorylineMergePoint {
  long long chapter_number = 0;            // first chapter of a run where two or more lines meet
  std::vector<std::string> storyline_ids;  // distinct ids covering that chapter, in list order
  std::string description;                 // "第{first}-{last}章：…"
};

struct StorylineOverlap {
  std::vector<StorylineMergePoint> merge_points;  // one per run of consecutive chapters, ascending
  long long total_chapters = 0;                   // distinct chapters inside at least one span
};

// A chapter counts as a merge chapter when two or more spans cover it (a
// repeated id counts each time). Fewer than two spans give no merge point.
// A run's description ends in its ids joined by "、" and " 汇合", the last
// run's in "多线汇合推进".
StorylineOverlap compute_storyline_overlap(const std::vector<StorylineSpan>& spans);

}  // namespace vellumor::interfaces
