#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/runtime/guardrails/quality_guardrail.h"

// The chapter pipeline's face of the quality check: six dimension scores, and
// a fixed fallback report whenever the guardrail is missing or fails, so the
// pipeline always gets a report.
namespace vellumor::engine::guardrails {

struct PolicyReport {
  double overall_score = 0.0;
  double language_style_score = 0.0;
  double character_consistency_score = 0.0;
  double plot_density_score = 0.0;
  double naming_score = 0.0;
  double viewpoint_score = 0.0;
  double rhythm_score = 0.0;
  nlohmann::ordered_json all_violations = nlohmann::ordered_json::array();
  bool passed = false;

  nlohmann::ordered_json to_dict() const;
};

class PolicyViolationError : public GuardrailViolationError {
 public:
  PolicyViolationError(nlohmann::ordered_json violations, double overall_score)
      : GuardrailViolationError("策略验证不通过", std::move(violations), overall_score) {}
};

class PolicyValidator {
 public:
  static constexpr double MIN_PASS_SCORE = 0.6;

  // Builds its own guardrail; one that cannot be built leaves the validator
  // answering the fallback report.
  explicit PolicyValidator(double min_pass_score = MIN_PASS_SCORE);
  // Over the given guardrail (null: none).
  PolicyValidator(std::shared_ptr<const QualityGuardrail> guardrail, double min_pass_score);

  PolicyReport check(const QualityCheckInput& input) const;
  PolicyReport advise(const QualityCheckInput& input) const { return check(input); }
  // Throws PolicyViolationError below `min_score` (absent or 0: min_pass_score).
  PolicyReport enforce(const QualityCheckInput& input,
                       std::optional<double> min_score = std::nullopt) const;

  static PolicyReport fallback_report();

 private:
  std::shared_ptr<const QualityGuardrail> guardrail_;
  double min_pass_score_;
};

}  // namespace vellumor::engine::guardrails
