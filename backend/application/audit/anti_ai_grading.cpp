/*
 * Reduces a list of hits to comparable figures. Each severity becomes a weight, the summed weight
 * is set against the text length, and the resulting score maps to a grade. Counts are kept as a
 * list of pairs and not a map, because the order of first appearance decides how equal counts are
 * ranked.
 */
#include "application/audit/anti_ai_grading.h"

#include <algorithm>
#include <cmath>

namespace vellumor::application::audit {

double severity_weight(std::string_view severity) {
  if (severity == "critical") return 3.0;
  if (severity == "warning") return 1.0;
  if (severity == "info") return 0.3;
  // An unrecognised severity still counts, and weighs more than "info".
  return 0.5;
}

std::string grade_for_score(double score) {
  // Tested from the highest limit down, so the first match is the right grade.
  if (score >= 5.0) return "严重";
  if (score >= 3.0) return "中等";
  if (score >= 1.0) return "轻微";
  return "纯净";
}

double weighted_score(const std::vector<ClicheHit>& hits, double per_thousand) {
  double weight = 0.0;
  for (const auto& hit : hits) weight += severity_weight(hit.severity);
  // The length must be above zero. Short texts reach the cap quickly: one "info" hit in 20
  // characters gives 0.3 / 0.02 × 10 = 150, cut to 100.
  return std::min(weight / per_thousand * 10.0, 100.0);
}

void add_count(CategoryCounts& counts, const std::string& name, int count) {
  const auto found = std::find_if(counts.begin(), counts.end(),
                                  [&](const auto& entry) { return entry.first == name; });
  if (found == counts.end()) {
    counts.emplace_back(name, count);
  } else {
    found->second += count;
  }
}

CategoryCounts category_distribution(const std::vector<ClicheHit>& hits) {
  CategoryCounts out;
  for (const auto& hit : hits) add_count(out, hit.category.empty() ? "其他" : hit.category);
  return out;
}

std::vector<std::string> top_patterns(const std::vector<ClicheHit>& hits, std::size_t limit) {
  CategoryCounts counts;  // name → hits, in the order of first hit
  for (const auto& hit : hits) {
    if (!hit.pattern.empty()) add_count(counts, hit.pattern);
  }
  // The sort must be stable, or patterns with equal counts would lose their order of first hit.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> names;
  for (std::size_t index = 0; index < counts.size() && index < limit; ++index)
    names.push_back(counts[index].first);
  return names;
}

double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // nearbyint follows the current rounding mode, which by default sends halves to the even
  // neighbour: 0.25 at one decimal becomes 2.5, then 2, then 0.2.
  return std::nearbyint(value * scale) / scale;
}

}  // namespace vellumor::application::audit
