/*
 * Runs the cliche scanner over a chapter and condenses its hits into a report. The hits feed the
 * severity counts, the score and grade, and the category and pattern summaries. The advice is
 * written last because it reads those finished metrics. Advice comes in two forms: chapter-wide
 * recommendations triggered by thresholds, and short hints tied to single patterns. Scoring itself
 * is delegated to the shared grading functions.
 */
#include "application/audit/anti_ai_auditor.h"

#include <algorithm>

#include "application/audit/anti_ai_grading.h"
#include "common/text/code_points.h"

namespace vellumor::application::audit {

namespace {

constexpr std::size_t kMaxCriticalNames = 3;
constexpr std::size_t kMaxSuggestions = 5;

// A category without hits has no entry in the distribution, so a failed search means 0.
int hits_in(const CategoryCounts& distribution, std::string_view category) {
  for (const auto& [name, count] : distribution) {
    if (name == category) return count;
  }
  return 0;
}

std::vector<std::string> audit_recommendations(const std::vector<ClicheHit>& hits,
                                               const AntiAIMetrics& metrics) {
  std::vector<std::string> out;
  if (metrics.critical_hits > 0) {
    std::vector<std::string> names;
    for (const auto& hit : hits) {
      // Repeated hits of one pattern are named once, so the list shows distinct patterns in scan
      // order.
      if (hit.severity != "critical" ||
          std::find(names.begin(), names.end(), hit.pattern) != names.end())
        continue;
      names.push_back(hit.pattern);
      // Only the names are cut at three; the number in the message still covers all critical hits.
      if (names.size() == kMaxCriticalNames) break;
    }
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    out.push_back("紧急：发现 " + std::to_string(metrics.critical_hits) + " 处严重AI味模式（" +
                  joined + "），必须修改");
  }
  const auto& distribution = metrics.category_distribution;
  // The limits are exclusive: this advice starts at the fourth hit, that of the three categories
  // below at the third.
  if (hits_in(distribution, "微表情") > 3)
    out.emplace_back("微表情过多：建议用完整姿态变化或对白本身替代");
  if (hits_in(distribution, "比喻") > 2) out.emplace_back("比喻过多：建议用感官细节替代比喻");
  if (hits_in(distribution, "声线") > 2)
    out.emplace_back("声线标签过多：建议用对白的标点和断句表现语气");
  if (hits_in(distribution, "情绪") > 2)
    out.emplace_back("情绪标签过多：建议通过动作和环境暗示传递情绪");
  // A flagged chapter always gets advice it can act on: the patterns that
  // weighed most, when no rule above named them.
  const bool flagged = metrics.overall_assessment == "中等" || metrics.overall_assessment == "严重";
  // Depends on running after the rules above, since an empty list is what shows that none of them
  // applied.
  if (out.empty() && flagged && !metrics.top_patterns.empty()) {
    std::string joined;
    for (const auto& name : metrics.top_patterns) joined += (joined.empty() ? "" : "、") + name;
    out.push_back("AI味集中在这些模式（" + joined +
                  "）：请逐句改写命中的句段，换成具体的动作、感官细节或对白");
  }
  return out;
}

std::vector<std::string> improvement_suggestions(const std::vector<ClicheHit>& hits) {
  std::vector<std::string> out;
  // The views point into the hits' own strings, which stay unchanged for the whole call.
  std::vector<std::string_view> seen;
  for (const auto& hit : hits) {
    if (out.size() >= kMaxSuggestions) break;
    if (std::find(seen.begin(), seen.end(), hit.pattern) != seen.end()) continue;
    // Marked before the hint is checked, so a pattern whose first hit has no hint is passed over
    // for good, and it uses up none of the five places.
    seen.push_back(hit.pattern);
    if (!hit.replacement_hint.empty()) {
      out.push_back("[" + hit.category + "] " + hit.pattern + " → " + hit.replacement_hint);
    }
  }
  return out;
}

}  // namespace

AntiAIAuditReport AntiAIAuditor::scan_chapter(std::string_view chapter_id,
                                              std::string_view content) const {
  // Built on the first scan and shared by later ones; C++ makes this initialization thread-safe.
  static const ClicheScanner scanner(true);
  AntiAIAuditReport report;
  report.chapter_id = std::string(chapter_id);
  report.hits = scanner.scan_cliches(content);

  AntiAIMetrics& metrics = report.metrics;
  metrics.chapter_id = report.chapter_id;
  metrics.total_hits = static_cast<int>(report.hits.size());
  // A hit with any other severity still counts in the total and the score, so the three counts may
  // add up to less than the total.
  for (const auto& hit : report.hits) {
    if (hit.severity == "critical") ++metrics.critical_hits;
    if (hit.severity == "warning") ++metrics.warning_hits;
    if (hit.severity == "info") ++metrics.info_hits;
  }
  // Counted in code points, with a minimum of 1 so that empty content cannot cause a division by
  // zero.
  const double length =
      static_cast<double>(std::max<std::size_t>(text::code_point_length(content), 1));
  // One critical and two warning hits in 2000 characters weigh 5, so the score is 5 / 2 × 10 = 25.
  const double score = weighted_score(report.hits, length / 1000.0);
  // Graded before rounding: 4.96 is reported as 5.0 but keeps the grade 中等.
  metrics.overall_assessment = grade_for_score(score);
  metrics.severity_score = round_to(score, 1);
  metrics.category_distribution = category_distribution(report.hits);
  metrics.top_patterns = top_patterns(report.hits);

  report.recommendations = audit_recommendations(report.hits, metrics);
  report.improvement_suggestions = improvement_suggestions(report.hits);
  return report;
}

const AntiAIAuditor& get_anti_ai_auditor() {
  static const AntiAIAuditor auditor;
  return auditor;
}

}  // namespace vellumor::application::audit
