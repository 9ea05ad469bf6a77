#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "application/audit/cliche_scanner.h"

// The audit after writing: a chapter's cliche hits turned into a weighted
// score with a grade, recommendations and per-pattern suggestions.
namespace vellumor::application::audit {

struct AntiAIMetrics {
  std::string chapter_id;
  int total_hits = 0;
  int critical_hits = 0;
  int warning_hits = 0;
  int info_hits = 0;
  double severity_score = 0.0;  // 0 to 100, one decimal
  CategoryCounts category_distribution;
  std::vector<std::string> top_patterns;  // up to five names
  std::string overall_assessment = "未检测";
};

struct AntiAIAuditReport {
  std::string chapter_id;
  AntiAIMetrics metrics;
  std::vector<ClicheHit> hits;  // in scan order
  std::vector<std::string> recommendations;
  std::vector<std::string> improvement_suggestions;
};

// Holds nothing; one instance serves every thread of its process.
class AntiAIAuditor {
 public:
  // Never fails on any text; an empty one counts as one character long.
  AntiAIAuditReport scan_chapter(std::string_view chapter_id, std::string_view content) const;
};

// The process-wide auditor, created on first use.
const AntiAIAuditor& get_anti_ai_auditor();

}  // namespace vellumor::application::audit
