#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "application/audit/cliche_scanner.h"

// The weights, score, grade and counts that the audit and the metrics share.
namespace vellumor::application::audit {

// "critical" 3.0, "warning" 1.0, "info" 0.3, any other severity 0.5.
double severity_weight(std::string_view severity);

// "严重" from 5.0, "中等" from 3.0, "轻微" from 1.0, else "纯净"; taken from
// the unrounded score.
std::string grade_for_score(double score);

// Ten times the weighted hits per thousand characters, capped at 100.
// `per_thousand` is the content's length in thousands of characters,
// already bounded below by the caller.
double weighted_score(const std::vector<ClicheHit>& hits, double per_thousand);

// Adds `count` to `name`'s entry, appending a new entry after the others.
void add_count(CategoryCounts& counts, const std::string& name, int count = 1);

// Hits per category ("其他" for an empty one), in the order of first hit.
CategoryCounts category_distribution(const std::vector<ClicheHit>& hits);

// Up to `limit` pattern names by hit count, highest first; names with equal
// counts in the order of their first hit. Empty names are skipped.
std::vector<std::string> top_patterns(const std::vector<ClicheHit>& hits, std::size_t limit = 5);

// Half-to-even rounding to `decimals` places, as scores and densities are reported.
double round_to(double value, int decimals);

}  // namespace vellumor::application::audit
