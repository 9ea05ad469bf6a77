/*
 * Derives the figures of two monitoring views from rows the caller has already loaded. The tension
 * curve sorts the chapters, emits a point for each and collects the scored ones for the
 * statistics, so placeholders never pull the averages down. Scores arrive on a 0 to 100 scale and
 * leave on a 0 to 10 scale. The ledger view is a single counting pass.
 */
#include "application/analysis/workbench_monitor.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"

namespace vellumor::application {

namespace {

constexpr double kUnscoredMarker = -1.0;
constexpr double kDefaultDraftScore = 50.0;
// Compared with the raw score on the 0 to 100 scale, unlike the variance limit below, which
// applies to the 0 to 10 scale.
constexpr double kLowTension = 40.0;
constexpr double kFlatVariance = 1.0;
constexpr std::size_t kFlatMinChapters = 3;
constexpr int kForgottenAfterChapters = 10;

}  // namespace

// The null test must come first, since the later comparisons dereference the score.
bool is_unscored_tension(const ChapterTensionRow& row) {
  if (!row.tension_score || *row.tension_score == kUnscoredMarker) return true;
  return *row.tension_score == kDefaultDraftScore && !row.plot_tension;
}

nlohmann::ordered_json tension_curve(const std::string& novel_id,
                                     std::vector<ChapterTensionRow> rows) {
  // The rows were taken by value, so sorting leaves the caller's vector alone. The low-run count
  // below depends on chapter order.
  std::sort(rows.begin(), rows.end(),
            [](const ChapterTensionRow& left, const ChapterTensionRow& right) {
              return left.number < right.number;
            });
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  std::vector<double> scores;
  int run = 0;
  int longest_run = 0;
  for (const ChapterTensionRow& row : rows) {
    const std::string title =
        row.title.empty() ? "第" + std::to_string(row.number) + "章" : row.title;
    if (is_unscored_tension(row)) {
      points.push_back(
          {{"chapter", row.number}, {"tension", 0.0}, {"title", title}, {"evaluated", false}});
      // Leaves the run untouched: a low chapter, an unscored one and another low one count as a
      // run of 2.
      continue;
    }
    const double score = *row.tension_score;
    points.push_back({{"chapter", row.number},
                      {"tension", score / 10.0},
                      {"title", title},
                      {"evaluated", true}});
    scores.push_back(score);
    // A score of exactly 40 is not low and ends the run.
    if (score < kLowTension) {
      longest_run = std::max(longest_run, ++run);
    } else {
      run = 0;
    }
  }

  // These zeros stand when no chapter is scored, which also avoids dividing by zero and taking the
  // maximum of an empty list.
  nlohmann::ordered_json stats = {{"avg_tension", 0.0},
                                  {"max_tension", 0.0},
                                  {"min_tension", 0.0},
                                  {"variance", 0.0},
                                  {"is_flat", false},
                                  {"evaluated_count", 0},
                                  {"unevaluated_count", points.size() - scores.size()},
                                  {"consecutive_low", 0}};
  if (!scores.empty()) {
    const auto count = static_cast<double>(scores.size());
    double sum = 0.0;
    for (const double score : scores) sum += score / 10.0;
    const double mean = sum / count;
    double squares = 0.0;
    for (const double score : scores) squares += (score / 10.0 - mean) * (score / 10.0 - mean);
    // Population variance, rounded before the flatness test: 0.996 becomes 1.0 and is not flat.
    // Scores of 45, 55 and 65 become 4.5, 5.5 and 6.5, giving 0.67, which is flat.
    const double variance = text::round_half_even(squares / count, 2);
    stats["avg_tension"] = text::round_half_even(mean, 1);
    stats["max_tension"] =
        text::round_half_even(*std::max_element(scores.begin(), scores.end()) / 10.0, 1);
    stats["min_tension"] =
        text::round_half_even(*std::min_element(scores.begin(), scores.end()) / 10.0, 1);
    stats["variance"] = variance;
    // Fewer than three scored chapters are never called flat, as one chapter alone has a variance
    // of 0.
    stats["is_flat"] = variance < kFlatVariance && scores.size() >= kFlatMinChapters;
    stats["evaluated_count"] = scores.size();
    stats["consecutive_low"] = longest_run;
  }
  return {{"novel_id", novel_id}, {"points", std::move(points)}, {"stats", std::move(stats)}};
}

nlohmann::ordered_json foreshadow_statistics(const std::vector<LedgerEntryRow>& entries,
                                             int current_chapter) {
  int resolved = 0;
  int forgotten = 0;
  for (const LedgerEntryRow& entry : entries) {
    if (entry.consumed) {
      ++resolved;
    } else if (current_chapter - entry.chapter > kForgottenAfterChapters) {
      // An entry from chapter 5 is first counted at chapter 16, where the gap is 11. One planted
      // after the current chapter has a negative gap and stays merely pending.
      ++forgotten;
    }
  }
  const auto total = static_cast<int>(entries.size());
  // The 100.0 forces floating-point division, so 1 of 3 gives 33.3. An empty ledger reports 0.
  const double rate = total == 0 ? 0.0 : text::round_half_even(100.0 * resolved / total, 1);
  // Pending includes the entries at risk, so the two must not be added together.
  return {{"total_planted", total},
          {"total_resolved", resolved},
          {"pending", total - resolved},
          {"forgotten_risk", forgotten},
          {"resolution_rate", rate}};
}

}  // namespace vellumor::application
