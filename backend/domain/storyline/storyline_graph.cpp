/*
 * Finds the chapters where storylines overlap by sweeping over the ends of their ranges instead of
 * visiting chapters. coverage_steps() turns the spans into sorted depth changes, and
 * compute_storyline_graph() adds them up to get the depth of each stretch. Every covered stretch
 * adds to the chapter total, and stretches of depth two or more are joined into runs. Each run
 * then becomes one merge point, with ids_covering() and joined() supplying its ids and text.
 */
#include "domain/storyline/storyline_graph.h"

#include <algorithm>
#include <utility>

namespace vellumor::domain {

namespace {

// Both ends are inclusive, so a run of a single chapter has first equal to last.
struct Run {
  std::int64_t first;
  std::int64_t last;
};

// Coverage changes: +1 where a range begins, -1 after its last chapter.
std::vector<std::pair<std::int64_t, int>> coverage_steps(const std::vector<StorylineSpan>& spans) {
  std::vector<std::pair<std::int64_t, int>> steps;
  steps.reserve(spans.size() * 2);
  for (const auto& span : spans) {
    // A reversed span must add no steps: start 5 with end 2 would put -1 at 3 and +1 at 5,
    // lowering the depth of other spans over chapters 3 and 4.
    if (span.start > span.end) continue;
    steps.emplace_back(span.start, +1);
    steps.emplace_back(span.end + 1, -1);
  }
  // Sorting brings equal chapters together. The order of +1 and -1 within a chapter has no effect,
  // because the sweep sums them before it uses the depth.
  std::sort(steps.begin(), steps.end());
  return steps;
}

// Goes through the spans in their given order and skips an id already taken, so two spans with one
// id give one entry.
std::vector<std::string> ids_covering(const std::vector<StorylineSpan>& spans,
                                      std::int64_t chapter) {
  std::vector<std::string> ids;
  for (const auto& span : spans) {
    if (span.start <= chapter && chapter <= span.end &&
        std::find(ids.begin(), ids.end(), span.id) == ids.end()) {
      ids.push_back(span.id);
    }
  }
  return ids;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += "、";
    text += id;
  }
  return text;
}

}  // namespace

StorylineGraph compute_storyline_graph(const std::vector<StorylineSpan>& spans) {
  StorylineGraph graph;
  const auto steps = coverage_steps(spans);
  std::vector<Run> runs;
  int depth = 0;
  // Each pass takes in all steps of one chapter and then handles the stretch up to the next step.
  // Spans 1-10 and 5-8 give steps at 1, 5, 9 and 11: the stretches 1-4, 5-8 and 9-10 have depths
  // 1, 2 and 1, so the total is 10 and the one run is 5-8.
  for (std::size_t i = 0; i < steps.size();) {
    const std::int64_t at = steps[i].first;
    while (i < steps.size() && steps[i].first == at) depth += steps[i++].second;
    // After the last step every range has been closed, so no covered stretch follows.
    if (i == steps.size()) break;
    // [at, next) is covered `depth` times.
    const std::int64_t next = steps[i].first;
    if (depth >= 1) graph.total_chapters += next - at;
    if (depth < 2 || spans.size() < 2) continue;
    // A stretch that starts right after the previous run extends it, so a change from depth 2 to 3
    // doesn't split a run. Spans 1-10, 3-10 and 5-6 give the one run 3-10, built from 3-4, 5-6 and
    // 7-10.
    if (!runs.empty() && runs.back().last + 1 == at) {
      runs.back().last = next - 1;
    } else {
      runs.push_back({at, next - 1});
    }
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    StorylineMergePoint point;
    point.chapter_number = runs[r].first;
    // Ids are taken at the run's first chapter, so a storyline that joins later in the run isn't
    // listed.
    point.storyline_ids = ids_covering(spans, runs[r].first);
    point.description =
        "第" + std::to_string(runs[r].first) + "-" + std::to_string(runs[r].last) + "章：" +
        (r + 1 < runs.size() ? joined(point.storyline_ids) + " 汇合" : std::string("多线汇合推进"));
    graph.merge_points.push_back(std::move(point));
  }
  return graph;
}

}  // namespace vellumor::domain
