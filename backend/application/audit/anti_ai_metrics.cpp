/*
 * Turns the hits of a chapter into a snapshot of densities, score and grade, and condenses a list
 * of snapshots into a trend and a report with advice. The report builds its trend first and takes
 * direction, average and extremes from it, while category totals and grade counts come straight
 * from the snapshots. The trend methods depend on points being sorted by chapter number, which
 * compute_trend ensures. Nothing is stored between calls.
 */
#include "application/audit/anti_ai_metrics.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/audit/anti_ai_grading.h"
#include "common/text/code_points.h"

namespace vellumor::application::audit {

namespace {

constexpr std::size_t kRecentSnapshots = 5;
constexpr std::size_t kTrendWindow = 3;
constexpr std::size_t kCommonIssues = 3;

// Averages from index `from` to the end; the guard also prevents a division by zero for an empty
// list.
double mean_score(const std::vector<ChapterMetricsSnapshot>& snapshots, std::size_t from) {
  if (from >= snapshots.size()) return 0.0;
  double sum = 0.0;
  for (std::size_t index = from; index < snapshots.size(); ++index)
    sum += snapshots[index].severity_score;
  return sum / static_cast<double>(snapshots.size() - from);
}

// Names must match exactly; a category that never occurred counts as 0.
int total_in(const CategoryCounts& totals, std::string_view category) {
  for (const auto& [name, count] : totals) {
    if (name == category) return count;
  }
  return 0;
}

}  // namespace

bool MetricsTrend::is_improving() const {
  if (points.size() < 2) return true;
  // Compares only the two ends of the window. Scores 10, 40, 20, 30, 35 give index 2, so 35 is
  // held against 20 and the trend is not improving; equal scores count as improving.
  const std::size_t first = points.size() > kTrendWindow ? points.size() - kTrendWindow : 0;
  return points.back().severity_score <= points[first].severity_score;
}

double MetricsTrend::average_score() const {
  if (points.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& point : points) sum += point.severity_score;
  return sum / static_cast<double>(points.size());
}

std::optional<TrendPoint> MetricsTrend::worst_chapter() const {
  if (points.empty()) return std::nullopt;
  // max_element returns the first of equal maxima, which is the earliest chapter when the points
  // are sorted.
  return *std::max_element(
      points.begin(), points.end(),
      [](const TrendPoint& a, const TrendPoint& b) { return a.severity_score < b.severity_score; });
}

std::optional<TrendPoint> MetricsTrend::best_chapter() const {
  if (points.empty()) return std::nullopt;
  return *std::min_element(
      points.begin(), points.end(),
      [](const TrendPoint& a, const TrendPoint& b) { return a.severity_score < b.severity_score; });
}

ChapterMetricsSnapshot AntiAIMetricsService::compute_snapshot(
    std::string_view chapter_id, int chapter_number, std::string_view content,
    const std::vector<ClicheHit>& hits) const {
  ChapterMetricsSnapshot snapshot;
  snapshot.chapter_id = std::string(chapter_id);
  snapshot.chapter_number = chapter_number;
  // Empty content counts as one character, so the densities below never divide by zero.
  snapshot.total_chars =
      static_cast<int>(std::max<std::size_t>(text::code_point_length(content), 1));
  // Length in thousands of characters: 2500 characters give 2.5, and 7 hits then make a density of
  // 2.8.
  const double per_thousand = std::max(snapshot.total_chars / 1000.0, 0.001);
  snapshot.total_hits = static_cast<int>(hits.size());
  for (const auto& hit : hits) {
    // A hit with any other severity still counts in the total, so the three counters may add up to
    // less than total_hits.
    if (hit.severity == "critical") ++snapshot.critical_hits;
    if (hit.severity == "warning") ++snapshot.warning_hits;
    if (hit.severity == "info") ++snapshot.info_hits;
  }
  const double score = weighted_score(hits, per_thousand);
  snapshot.hit_density = round_to(snapshot.total_hits / per_thousand, 2);
  snapshot.critical_density = round_to(snapshot.critical_hits / per_thousand, 2);
  snapshot.severity_score = round_to(score, 1);
  // Graded from the unrounded score, so near a grade boundary the stored one-decimal score need
  // not reproduce the grade.
  snapshot.assessment = grade_for_score(score);
  snapshot.category_distribution = category_distribution(hits);
  snapshot.top_patterns = top_patterns(hits);
  return snapshot;
}

MetricsTrend AntiAIMetricsService::compute_trend(
    std::string_view novel_id, const std::vector<ChapterMetricsSnapshot>& snapshots) const {
  MetricsTrend trend;
  trend.novel_id = std::string(novel_id);
  for (const auto& snapshot : snapshots) {
    trend.points.push_back({snapshot.chapter_number, snapshot.severity_score, snapshot.hit_density,
                            snapshot.assessment});
  }
  // Sorting is what gives "last" and "first" their meaning in is_improving, whatever order the
  // snapshots came in.
  std::stable_sort(
      trend.points.begin(), trend.points.end(),
      [](const TrendPoint& a, const TrendPoint& b) { return a.chapter_number < b.chapter_number; });
  return trend;
}

nlohmann::ordered_json AntiAIMetricsService::get_improvement_report(
    const std::vector<ChapterMetricsSnapshot>& snapshots) const {
  using Json = nlohmann::ordered_json;
  // This early return also guards the code below, which dereferences the worst and best chapter
  // without a check.
  if (snapshots.empty()) return Json{{"status", "no_data"}, {"message", "暂无数据"}};

  const MetricsTrend trend = compute_trend("report", snapshots);
  CategoryCounts totals;
  int clean = 0;
  int severe = 0;
  for (const auto& snapshot : snapshots) {
    for (const auto& [category, count] : snapshot.category_distribution)
      add_count(totals, category, count);
    if (snapshot.is_clean()) ++clean;
    if (snapshot.is_severe()) ++severe;
  }
  // Ranks a copy by descending count; categories with equal counts keep their order from the
  // totals.
  CategoryCounts ranked = totals;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json common = Json::array();
  for (std::size_t index = 0; index < ranked.size() && index < kCommonIssues; ++index)
    common.push_back(ranked[index].first);

  const double n = static_cast<double>(snapshots.size());
  Json advice = Json::array();
  if (!trend.is_improving())
    advice.push_back(
        "⚠️ AI 味趋势在恶化——建议检查最近的提示词是否被意外修改");
  // The comparison is strict: 4 severe chapters of 10 trigger the advice, 3 of 10 do not.
  if (severe > 0.3 * n) {
    advice.push_back("超过 30% 的章节（" + std::to_string(severe) + "/" +
                     std::to_string(snapshots.size()) +
                     "）被评为'中等'或'严重'，建议加强行为协议的注入强度");
  }
  // The limits are averages per chapter: over 10 chapters this needs at least 21 hits, and the one
  // for 比喻 further down at least 16.
  if (total_in(totals, "微表情") > 2 * n)
    advice.push_back("微表情问题频发——建议在行为协议中强调'写完整姿态变化'");
  if (total_in(totals, "声线") > 2 * n)
    advice.push_back("声线标签问题频发——建议在行为协议中强调'让对白自身说话'");
  if (total_in(totals, "比喻") > 1.5 * n)
    advice.push_back("比喻问题频发——建议在行为协议中强调'用感官细节替代比喻'");

  // The last five in the order the caller gave, since only the trend is sorted: with 8 snapshots
  // the average starts at index 3.
  const std::size_t recent_from =
      snapshots.size() > kRecentSnapshots ? snapshots.size() - kRecentSnapshots : 0;
  return Json{{"status", "ok"},
              {"total_chapters_scanned", snapshots.size()},
              {"trend_direction", trend.is_improving() ? "improving" : "worsening"},
              {"average_score", round_to(trend.average_score(), 1)},
              {"recent_average_score", round_to(mean_score(snapshots, recent_from), 1)},
              {"worst_chapter", trend.worst_chapter()->chapter_number},
              {"best_chapter", trend.best_chapter()->chapter_number},
              {"most_common_issues", std::move(common)},
              {"clean_chapters", clean},
              {"severe_chapters", severe},
              {"recommendations", std::move(advice)}};
}

const AntiAIMetricsService& get_anti_ai_metrics_service() {
  static const AntiAIMetricsService service;
  return service;
}

}  // namespace vellumor::application::audit
