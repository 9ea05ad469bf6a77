#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/audit/cliche_scanner.h"

namespace vellumor::persistence {
struct AntiAiAuditReport;
}

// The JSON forms of hits and audits that the scan route answers and the
// stored audit rows hold.
namespace vellumor::application::audit {

struct AntiAIAuditReport;
struct ChapterMetricsSnapshot;

// pattern, text, start, end, severity, category, replacement_hint.
nlohmann::ordered_json hit_json(const ClicheHit& hit);
nlohmann::ordered_json hits_json(const std::vector<ClicheHit>& hits);
// An object of category → count, in the given order.
nlohmann::ordered_json counts_json(const CategoryCounts& counts);

// The row the audit stage stores for a chapter: the report's counts, score,
// grade, distribution, patterns, advice and hits with the snapshot's two
// densities.
persistence::AntiAiAuditReport audit_record(const AntiAIAuditReport& report,
                                            const ChapterMetricsSnapshot& snapshot);

}  // namespace vellumor::application::audit
