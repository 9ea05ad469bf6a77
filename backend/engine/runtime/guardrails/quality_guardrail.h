#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/runtime/guardrails/character_consistency_guardrail.h"
#include "engine/runtime/guardrails/language_style_guardrail.h"
#include "engine/runtime/guardrails/naming_guardrail.h"
#include "engine/runtime/guardrails/plot_density_guardrail.h"
#include "engine/runtime/guardrails/rhythm_guardrail.h"
#include "engine/runtime/guardrails/viewpoint_guardrail.h"

// The rule-based quality check of one chapter: seven dimensions weighted into
// one score with a pass mark of 0.6. No model, no storage, no state.
namespace vellumor::engine::guardrails {

struct QualityCheckInput {
  std::string text;
  std::optional<MaskMap> character_masks;
  std::string chapter_goal;  // empty: absent
  std::optional<std::vector<std::string>> character_names;
  nlohmann::json scene_info = nullptr;   // a map, or null when absent
  nlohmann::json foreshadows = nullptr;  // a list, or null when absent
  std::string era = "ancient";
  std::string scene_type = "auto";
};

// The answer shape shared by the guardrail reports: each named score and the
// overall one rounded to three places, then the violations and the verdict.
nlohmann::ordered_json guardrail_report_dict(
    std::initializer_list<std::pair<const char*, double>> scores, double overall_score,
    const nlohmann::ordered_json& violations, bool passed);

struct QualityReport {
  double overall_score = 0.0;
  double language_style_score = 0.0;
  double character_consistency_score = 0.0;
  double plot_density_score = 0.0;
  double naming_score = 0.0;
  double viewpoint_score = 0.0;
  double rhythm_score = 0.0;
  double macro_pacing_score = 0.0;
  nlohmann::ordered_json all_violations = nlohmann::ordered_json::array();
  bool passed = false;

  nlohmann::ordered_json to_dict() const;
};

// A check in enforce mode that scored below its pass mark: "<verdict>(评分x.xx)，共N项违规".
class GuardrailViolationError : public std::runtime_error {
 public:
  GuardrailViolationError(std::string_view verdict, nlohmann::ordered_json violations,
                          double overall_score);
  const nlohmann::ordered_json& violations() const { return violations_; }
  double overall_score() const { return overall_score_; }

 private:
  nlohmann::ordered_json violations_;
  double overall_score_;
};

class QualityViolationError : public GuardrailViolationError {
 public:
  QualityViolationError(nlohmann::ordered_json violations, double overall_score)
      : GuardrailViolationError("质量检查不通过", std::move(violations), overall_score) {}
};

// True for a goal too vague to judge plot density against.
bool is_weak_chapter_goal(std::string_view chapter_goal);

class QualityGuardrail {
 public:
  static constexpr double MIN_PASS_SCORE = 0.6;

  explicit QualityGuardrail(std::shared_ptr<const TabooDetector> taboo_detector = nullptr);

  QualityReport check(const QualityCheckInput& input) const;
  // Throws QualityViolationError below `min_score` (absent or 0: 0.6).
  QualityReport enforce(const QualityCheckInput& input,
                        std::optional<double> min_score = std::nullopt) const;
  QualityReport advise(const QualityCheckInput& input) const { return check(input); }

 private:
  LanguageStyleGuardrail language_style_;
  CharacterConsistencyGuardrail character_consistency_;
  PlotDensityGuardrail plot_density_;
  NamingGuardrail naming_;
  ViewpointGuardrail viewpoint_;
  RhythmGuardrail rhythm_;
  MacroPacingGuardrail macro_pacing_;
};

}  // namespace vellumor::engine::guardrails
