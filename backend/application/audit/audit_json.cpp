/*
 * Converts scan hits, category counts and whole audit reports into JSON and into the row that the
 * store keeps. The small converters build on each other, from one hit to a list of hits, and
 * audit_record combines them with the report's and snapshot's figures. Values built as ordered
 * JSON are changed to the plain type before they enter the row.
 */
#include "application/audit/audit_json.h"

#include <nlohmann/json.hpp>

#include "application/audit/anti_ai_auditor.h"
#include "application/audit/anti_ai_metrics.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

namespace vellumor::application::audit {

namespace {

// The store takes plain JSON values: their objects list keys alphabetically,
// which no reader of a stored audit depends on.
nlohmann::json plain(const nlohmann::ordered_json& value) {
  // Goes through text, so dump's default strictness applies: a string that is not valid UTF-8
  // throws instead of being stored.
  return nlohmann::json::parse(value.dump());
}

}  // namespace

nlohmann::ordered_json hit_json(const ClicheHit& hit) {
  return nlohmann::ordered_json{{"pattern", hit.pattern},
                                {"text", hit.text},
                                {"start", hit.start},
                                {"end", hit.end},
                                {"severity", hit.severity},
                                {"category", hit.category},
                                {"replacement_hint", hit.replacement_hint}};
}

nlohmann::ordered_json hits_json(const std::vector<ClicheHit>& hits) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& hit : hits) out.push_back(hit_json(hit));
  return out;
}

nlohmann::ordered_json counts_json(const CategoryCounts& counts) {
  // Likewise {} for no counts. Should a name occur twice, the later count replaces the earlier.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, count] : counts) out[name] = count;
  return out;
}

persistence::AntiAiAuditReport audit_record(const AntiAIAuditReport& report,
                                            const ChapterMetricsSnapshot& snapshot) {
  // The report and the snapshot must describe the same chapter and hits; nothing here compares
  // them.
  const AntiAIMetrics& metrics = report.metrics;
  persistence::AntiAiAuditReport row;
  row.total_hits = metrics.total_hits;
  row.critical_hits = metrics.critical_hits;
  row.warning_hits = metrics.warning_hits;
  row.info_hits = metrics.info_hits;
  row.severity_score = metrics.severity_score;
  row.overall_assessment = metrics.overall_assessment;
  row.hit_density = snapshot.hit_density;
  row.critical_density = snapshot.critical_density;
  row.category_distribution = plain(counts_json(metrics.category_distribution));
  // Needs no detour through text, because no ordered value is built first.
  row.top_patterns = nlohmann::json(metrics.top_patterns);
  row.recommendations = nlohmann::json(report.recommendations);
  row.improvement_suggestions = nlohmann::json(report.improvement_suggestions);
  row.hits_detail = plain(hits_json(report.hits));
  return row;
}

}  // namespace vellumor::application::audit
