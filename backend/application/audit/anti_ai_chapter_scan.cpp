/*
 * Takes a chapter from raw text to a stored audit row and a JSON answer. The text is scanned once,
 * and the resulting hits are handed on to the metrics snapshot, the learning service, the stored
 * record and the answer, so these all describe the same findings. Control runs straight through,
 * and the storing step is the one place where an exception is caught.
 */
#include "application/audit/anti_ai_chapter_scan.h"

#include "application/audit/anti_ai_auditor.h"
#include "application/audit/anti_ai_learning.h"
#include "application/audit/anti_ai_metrics.h"
#include "application/audit/audit_json.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

namespace vellumor::application::audit {

nlohmann::ordered_json scan_and_store_chapter(const std::string& novel_id, int chapter_number,
                                              const std::string& text,
                                              persistence::SqliteAntiAiAuditRepository* store) {
  // The report and the snapshot carry the same id, which holds the chapter number but not the
  // novel.
  const std::string chapter_id = "ch-" + std::to_string(chapter_number);
  const AntiAIAuditReport report = get_anti_ai_auditor().scan_chapter(chapter_id, text);
  const ChapterMetricsSnapshot snapshot =
      get_anti_ai_metrics_service().compute_snapshot(chapter_id, chapter_number, text, report.hits);
  // Runs outside the try block and before storing, so an exception here reaches the caller and no
  // row is written.
  get_anti_ai_learning_service().analyze_chapter_audit(novel_id, chapter_number, text, report.hits);
  try {
    if (store) {
      store->upsert(novel_id, chapter_number, audit_record(report, snapshot));
    } else {
      // Created inside the try block, so an exception while obtaining the database is logged just
      // like a failed write.
      persistence::SqliteAntiAiAuditRepository own(persistence::get_database());
      own.upsert(novel_id, chapter_number, audit_record(report, snapshot));
    }
  } catch (const std::exception& error) {
    static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
    VLOG_WARN(log, "[{}] Anti-AI 审计结果持久化失败（不影响主流程）ch={}: {}", novel_id,
              chapter_number, error.what());
  }
  const AntiAIMetrics& metrics = report.metrics;
  // The two density figures come from the snapshot and the rest from the report. All of it is held
  // in memory, so the answer does not depend on the row having been written.
  return nlohmann::ordered_json{
      {"metrics",
       {{"total_hits", metrics.total_hits},
        {"critical_hits", metrics.critical_hits},
        {"warning_hits", metrics.warning_hits},
        {"info_hits", metrics.info_hits},
        {"severity_score", metrics.severity_score},
        {"overall_assessment", metrics.overall_assessment},
        {"category_distribution", counts_json(metrics.category_distribution)},
        {"top_patterns", metrics.top_patterns},
        {"hit_density", snapshot.hit_density},
        {"critical_density", snapshot.critical_density}}},
      {"hits", hits_json(report.hits)},
      {"recommendations", report.recommendations},
      {"improvement_suggestions", report.improvement_suggestions}};
}

}  // namespace vellumor::application::audit
