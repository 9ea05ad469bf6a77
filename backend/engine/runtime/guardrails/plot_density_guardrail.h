#pragma once

#include <string>
#include <string_view>
#include <vector>

// Prose that carries no story: stacked modifiers and filler words, chapters
// made mostly of pure description, too few information points per thousand
// characters.
namespace vellumor::engine::guardrails {

struct DensityViolation {
  std::string violation_type;  // "adj_redundancy", "low_progression_ratio", "low_info_density"
  double severity = 0.0;
  std::string description;
  std::string suggestion;
  std::string position;  // "第{line}行附近" for a stacking finding
};

struct DensityResult {
  double score = 1.0;
  std::vector<DensityViolation> violations;
};

class PlotDensityGuardrail {
 public:
  static constexpr double MIN_INFO_DENSITY = 5.0;

  // The goal plays no part in this dimension's own findings.
  DensityResult check(std::string_view text, std::string_view chapter_goal = {}) const;
  // 1.0 below 50 compact characters, else min(1, points per 1000 ÷ 10).
  double compute_density_score(std::string_view text) const;
};

// Information points of `text` (exposed for tests).
std::size_t information_points(std::string_view text);

}  // namespace vellumor::engine::guardrails
