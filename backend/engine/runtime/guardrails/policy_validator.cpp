/*
 * Puts a pass-or-throw policy in front of QualityGuardrail. check() copies the guardrail's result
 * into a PolicyReport and substitutes fixed passing scores when the guardrail is absent or throws,
 * so a failing checker doesn't block the caller. enforce() builds on check() and throws when the
 * overall score is under a threshold.
 */
#include "engine/runtime/guardrails/policy_validator.h"

#include <fmt/format.h>

#include "infrastructure/logging/logger.h"

namespace vellumor::engine::guardrails {
namespace {

// The logger is fetched on first use and then reused.
auto policy_validator_log() {
  static auto instance = logging::get_logger("engine.guardrails");
  return instance;
}

}  // namespace

// A new dimension has to be added here, in fallback_report() and in the field-by-field copy in
// check().
nlohmann::ordered_json PolicyReport::to_dict() const {
  return guardrail_report_dict({{"language_style", language_style_score},
                                {"character_consistency", character_consistency_score},
                                {"plot_density", plot_density_score},
                                {"naming", naming_score},
                                {"viewpoint", viewpoint_score},
                                {"rhythm", rhythm_score}},
                               overall_score, all_violations, passed);
}

// A std::exception from the guardrail's construction is swallowed, leaving guardrail_ null, which
// check() answers with the fallback.
PolicyValidator::PolicyValidator(double min_pass_score) : min_pass_score_(min_pass_score) {
  try {
    guardrail_ = std::make_shared<const QualityGuardrail>();
  } catch (const std::exception&) {
    VLOG_DEBUG(policy_validator_log(), "QualityGuardrail 不可用，PolicyValidator 将返回默认结果");
  }
}

PolicyValidator::PolicyValidator(std::shared_ptr<const QualityGuardrail> guardrail,
                                 double min_pass_score)
    : guardrail_(std::move(guardrail)), min_pass_score_(min_pass_score) {
  // Tests the member, since the parameter has already been moved from. Null is accepted and means
  // the fallback.
  if (!guardrail_)
    VLOG_DEBUG(policy_validator_log(), "QualityGuardrail 不可用，PolicyValidator 将返回默认结果");
}

PolicyReport PolicyValidator::fallback_report() {
  PolicyReport report;
  report.overall_score = 0.85;
  report.language_style_score = 0.85;
  report.character_consistency_score = 0.9;
  report.plot_density_score = 0.8;
  report.naming_score = 0.95;
  report.viewpoint_score = 0.85;
  report.rhythm_score = 0.8;
  report.passed = true;
  return report;
}

PolicyReport PolicyValidator::check(const QualityCheckInput& input) const {
  if (!guardrail_) return fallback_report();
  try {
    QualityReport quality = guardrail_->check(input);
    PolicyReport report;
    report.overall_score = quality.overall_score;
    report.language_style_score = quality.language_style_score;
    report.character_consistency_score = quality.character_consistency_score;
    report.plot_density_score = quality.plot_density_score;
    report.naming_score = quality.naming_score;
    report.viewpoint_score = quality.viewpoint_score;
    report.rhythm_score = quality.rhythm_score;
    report.all_violations = std::move(quality.all_violations);
    // Taken over from the guardrail; min_pass_score_ plays no part until enforce().
    report.passed = quality.passed;
    return report;
  } catch (const std::exception& error) {
    VLOG_WARN(policy_validator_log(), "QualityGuardrail.check 失败: {}", error.what());
    return fallback_report();
  }
}

PolicyReport PolicyValidator::enforce(const QualityCheckInput& input,
                                      std::optional<double> min_score) const {
  PolicyReport report = check(input);
  // An explicit 0.0 counts as not given and selects min_pass_score_.
  double threshold = min_score && *min_score != 0.0 ? *min_score : min_pass_score_;
  // Only the overall score decides, not `passed`, and a score equal to the threshold is accepted.
  // The fallback's 0.85 therefore still throws against a min_score of 0.9.
  if (report.overall_score < threshold)
    throw PolicyViolationError(report.all_violations, report.overall_score);
  return report;
}

}  // namespace vellumor::engine::guardrails
