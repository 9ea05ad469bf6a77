#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/audit/cliche_scanner.h"

// Machine-sounding phrasing measured per chapter (densities per thousand
// characters, score and grade) and over chapters (trend, improvement report).
// It keeps no history: trends come from snapshots the caller hands in.
namespace vellumor::application::audit {

struct ChapterMetricsSnapshot {
  std::string chapter_id;
  int chapter_number = 0;
  int total_chars = 0;  // at least 1 once computed
  int total_hits = 0;
  int critical_hits = 0;
  int warning_hits = 0;
  int info_hits = 0;
  double hit_density = 0.0;       // hits per 1000 characters, two decimals
  double critical_density = 0.0;  // critical hits per 1000 characters, two decimals
  double severity_score = 0.0;    // 0 to 100, one decimal
  CategoryCounts category_distribution;
  std::vector<std::string> top_patterns;
  std::string assessment = "未检测";

  bool is_clean() const { return assessment == "纯净"; }
  bool is_severe() const { return assessment == "中等" || assessment == "严重"; }
};

struct TrendPoint {
  int chapter_number = 0;
  double severity_score = 0.0;
  double hit_density = 0.0;
  std::string assessment;
};

struct MetricsTrend {
  std::string novel_id;
  std::vector<TrendPoint> points;  // by chapter number, ascending

  // True with fewer than two points; otherwise when the last of the last
  // three points scores at most the first of them.
  bool is_improving() const;
  double average_score() const;                     // 0.0 without points
  std::optional<TrendPoint> worst_chapter() const;  // highest score, first of equals
  std::optional<TrendPoint> best_chapter() const;   // lowest score, first of equals
};

// Stateless; one instance serves every thread of its process.
class AntiAIMetricsService {
 public:
  ChapterMetricsSnapshot compute_snapshot(std::string_view chapter_id, int chapter_number,
                                          std::string_view content,
                                          const std::vector<ClicheHit>& hits) const;
  // Points ordered by chapter number (equal numbers keep their given order).
  MetricsTrend compute_trend(std::string_view novel_id,
                             const std::vector<ChapterMetricsSnapshot>& snapshots) const;
  // {status "no_data", message} without snapshots; otherwise the "ok" report
  // with the trend direction, averages, extremes, common issues and advice.
  nlohmann::ordered_json get_improvement_report(
      const std::vector<ChapterMetricsSnapshot>& snapshots) const;
};

// The process-wide service, created on first use.
const AntiAIMetricsService& get_anti_ai_metrics_service();

}  // namespace vellumor::application::audit
