#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {
class SqliteAntiAiAuditRepository;
}

namespace vellumor::application::audit {

// One chapter's anti-AI audit as the autopilot runs it: the process-wide
// auditor scans "ch-{number}", the metrics service measures it, the
// learning service learns from its hits, and the row is stored (replacing
// the chapter's earlier one). Answers {metrics: {total_hits, critical_hits,
// warning_hits, info_hits, severity_score, overall_assessment,
// category_distribution, top_patterns, hit_density, critical_density}, hits,
// recommendations, improvement_suggestions}. A failing store is logged and
// the report still answered; failures of the scan propagate.
// `store` null: a store over the process's database.
nlohmann::ordered_json scan_and_store_chapter(
    const std::string& novel_id, int chapter_number, const std::string& text,
    persistence::SqliteAntiAiAuditRepository* store = nullptr);

}  // namespace vellumor::application::audit
