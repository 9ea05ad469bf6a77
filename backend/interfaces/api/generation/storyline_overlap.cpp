/*
 * Sweeps chapter ranges to count the covered chapters and find the runs where ranges overlap. Each
 * span adds 1 at its start and takes 1 away just past its end, and the running sum between
 * neighbouring keys is the coverage there. Spans 1-5 and 4-8 give +1 at 1 and 4, -1 at 6 and 9:
 * eight chapters in total and one run, 4-5. Each run then becomes a merge point, its ids looked up
 * at its first chapter only.
 */
#include "interfaces/api/generation/storyline_overlap.h"

#include <algorithm>
#include <map>

#include "common/text/unicode.h"

namespace vellumor::interfaces {

namespace {

struct Run {
  long long first;
  long long last;
};

std::vector<std::string> ids_at(const std::vector<StorylineSpan>& spans, long long chapter) {
  std::vector<std::string> ids;
  for (const auto& span : spans) {
    if (span.start <= chapter && chapter <= span.end &&
        std::find(ids.begin(), ids.end(), span.id) == ids.end()) {
      ids.push_back(span.id);
    }
  }
  return ids;
}

}  // namespace

StorylineOverlap compute_storyline_overlap(const std::vector<StorylineSpan>& spans) {
  // Coverage changes only at a span's start and one past its end.
  std::map<long long, long long> delta;
  for (const auto& span : spans) {
    // An inverted span would put its -1 before its +1 and push the coverage negative in between.
    if (span.start > span.end) continue;
    ++delta[span.start];
    --delta[span.end + 1];
  }

  StorylineOverlap overlap;
  std::vector<Run> runs;
  long long covering = 0;
  for (auto it = delta.begin(); it != delta.end(); ++it) {
    covering += it->second;
    const auto next = std::next(it);
    if (next == delta.end()) break;
    const long long first = it->first;
    const long long last = next->first - 1;
    if (covering >= 1) overlap.total_chapters += last - first + 1;
    if (covering >= 2) {
      // Coverage going from 2 to 3 splits the stretch but not the run, so touching stretches are
      // joined.
      if (!runs.empty() && runs.back().last == first - 1) {
        runs.back().last = last;
      } else {
        runs.push_back(Run{first, last});
      }
    }
  }
  if (spans.size() < 2) return overlap;

  for (std::size_t index = 0; index < runs.size(); ++index) {
    StorylineMergePoint point;
    point.chapter_number = runs[index].first;
    point.storyline_ids = ids_at(spans, runs[index].first);
    point.description =
        "第" + std::to_string(runs[index].first) + "-" + std::to_string(runs[index].last) + "章：" +
        (index + 1 < runs.size() ? text::join(point.storyline_ids, "、") + " 汇合" : std::string("多线汇合推进"));
    overlap.merge_points.push_back(std::move(point));
  }
  return overlap;
}

}  // namespace vellumor::interfaces
