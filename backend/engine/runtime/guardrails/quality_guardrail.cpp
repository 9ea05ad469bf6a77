/*
 * Runs the rule checks over one chapter, gathers their findings into a single JSON list and blends
 * their scores into one weighted mark. The check method does the work; enforce calls it and turns
 * a low mark into an exception that carries the findings. A check whose optional input is missing
 * or empty is skipped and a fixed score takes its place, so the weights need no rescaling. The
 * report keeps full precision, and rounding happens only when it is turned into JSON.
 */
#include "engine/runtime/guardrails/quality_guardrail.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::engine::guardrails {
namespace {

constexpr double kNoMasksDefault = 0.73;
constexpr double kNoNamesDefault = 0.82;
constexpr double kNoSceneDefault = 0.77;

// Fields keep the order given, since ordered_json remembers insertion order. The elements of an
// initializer list are const, so each value is copied in, not moved.
nlohmann::ordered_json violation(
    std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> fields) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [key, value] : fields) map[key] = value;
  return map;
}

}  // namespace

nlohmann::ordered_json guardrail_report_dict(
    std::initializer_list<std::pair<const char*, double>> scores, double overall_score,
    const nlohmann::ordered_json& violations, bool passed) {
  auto three = [](double value) { return text::round_half_even(value, 3); };
  nlohmann::ordered_json named;
  for (const auto& [name, score] : scores) named[name] = three(score);
  nlohmann::ordered_json map;
  map["overall_score"] = three(overall_score);
  map["scores"] = std::move(named);
  map["violation_count"] = violations.size();
  map["violations"] = violations;
  map["passed"] = passed;
  return map;
}

nlohmann::ordered_json QualityReport::to_dict() const {
  return guardrail_report_dict({{"language_style", language_style_score},
                                {"character_consistency", character_consistency_score},
                                {"plot_density", plot_density_score},
                                {"naming", naming_score},
                                {"viewpoint", viewpoint_score},
                                {"rhythm", rhythm_score},
                                {"macro_pacing", macro_pacing_score}},
                               overall_score, all_violations, passed);
}

// The base class is built before the members, so the message reads the violation count before the
// list is moved into violations_.
GuardrailViolationError::GuardrailViolationError(std::string_view verdict,
                                                 nlohmann::ordered_json violations,
                                                 double overall_score)
    : std::runtime_error(
          fmt::format("{}(评分{:.2f})，共{}项违规", verdict, overall_score, violations.size())),
      violations_(std::move(violations)),
      overall_score_(overall_score) {}

// An absent goal arrives as an empty string and so counts as weak. Lengths are code points after
// stripping, not bytes.
bool is_weak_chapter_goal(std::string_view chapter_goal) {
  std::string goal = text::strip(chapter_goal);
  std::size_t length = text::code_point_length(goal);
  if (length < 6) return true;
  if (goal.find("保存后自动") != std::string::npos || goal.find("自动生成") != std::string::npos)
    return true;
  // A short goal that opens like a chapter heading is weak too: "第12章 主角进城寻找师父" has 13 code
  // points, while one of 29 or more gets past this test.
  return text::starts_with(goal, "第") && length <= 28;
}

QualityGuardrail::QualityGuardrail(std::shared_ptr<const TabooDetector> taboo_detector)
    : character_consistency_(std::move(taboo_detector)) {}

QualityReport QualityGuardrail::check(const QualityCheckInput& input) const {
  QualityReport report;
  // A reference into the report, so each push below lands in the returned value, with findings
  // grouped in the order the checks run.
  auto& all = report.all_violations;
  const std::string& text = input.text;

  auto style = language_style_.check(text);
  for (const auto& v : style.violations) {
    all.push_back(violation({{"dimension", "language_style"},
                             {"type", v.type_name()},
                             {"severity", v.severity},
                             {"original", v.original_text},
                             {"suggestion", v.suggestion}}));
  }
  report.language_style_score = style.score;

  report.character_consistency_score = kNoMasksDefault;
  // A missing map and an empty one both leave the default in place and add no findings.
  if (input.character_masks && !input.character_masks->empty()) {
    auto consistency = character_consistency_.check(text, *input.character_masks);
    for (const auto& v : consistency.violations) {
      all.push_back(violation({{"dimension", "character_consistency"},
                               {"type", v.type_name()},
                               {"character", v.character_name},
                               {"severity", v.severity},
                               {"description", v.description},
                               {"suggestion", v.suggestion}}));
    }
    report.character_consistency_score = consistency.score;
  }

  auto density = plot_density_.check(text, input.chapter_goal);
  for (const auto& v : density.violations) {
    all.push_back(violation({{"dimension", "plot_density"},
                             {"type", v.violation_type},
                             {"severity", v.severity},
                             {"description", v.description},
                             {"suggestion", v.suggestion}}));
  }
  report.plot_density_score = density.score;
  // A weak goal lowers this score without adding a violation, so the list alone does not explain
  // it. A score of 1.0 becomes 0.875, which costs 0.0225 overall; the floor at 0 matters for
  // scores under about 0.049.
  if (is_weak_chapter_goal(input.chapter_goal)) {
    report.plot_density_score = std::max(0.0, report.plot_density_score * 0.92 - 0.045);
  }

  report.naming_score = kNoNamesDefault;
  if (input.character_names && !input.character_names->empty()) {
    // Judges the names against the era; the chapter text is not passed.
    auto naming = naming_.check(*input.character_names, input.era);
    for (const auto& v : naming.violations) {
      all.push_back(violation({{"dimension", "naming"},
                               {"type", v.type_name()},
                               {"character", v.character_name},
                               {"severity", v.severity},
                               {"suggestion", v.suggestion}}));
    }
    report.naming_score = naming.score;
  }

  report.viewpoint_score = kNoSceneDefault;
  // Screens out null and other non-object JSON as well as an empty map, so the viewpoint check
  // sees only a filled object.
  if (input.scene_info.is_object() && !input.scene_info.empty()) {
    auto viewpoint = viewpoint_.check(text, input.scene_info, input.foreshadows);
    for (const auto& v : viewpoint.violations) {
      all.push_back(violation({{"dimension", "viewpoint"},
                               {"type", v.type_name()},
                               {"severity", v.severity},
                               {"description", v.description},
                               {"suggestion", v.suggestion}}));
    }
    report.viewpoint_score = viewpoint.score;
  }

  auto rhythm = rhythm_.check(text, input.scene_type);
  for (const auto& v : rhythm.violations) {
    all.push_back(violation({{"dimension", "rhythm"},
                             {"type", v.type_name()},
                             {"severity", v.severity},
                             {"description", v.description},
                             {"suggestion", v.suggestion}}));
  }
  report.rhythm_score = rhythm.score;

  // Runs even without scene info, because the chapter lookup tests for an object first and then
  // falls back to the goal.
  auto pacing = macro_pacing_.check(text, input.chapter_goal, input.scene_info);
  for (const auto& v : pacing.violations) {
    all.push_back(violation({{"dimension", "macro_pacing"},
                             {"type", v.violation_type},
                             {"severity", v.severity},
                             {"description", v.description},
                             {"suggestion", v.suggestion}}));
  }
  report.macro_pacing_score = pacing.score;

  // The weights add up to 1.00, so seven perfect scores give 1.0. Raising one weight means
  // lowering another, or the pass mark changes its meaning.
  report.overall_score =
      0.23 * report.language_style_score + 0.23 * report.character_consistency_score +
      0.18 * report.plot_density_score + 0.05 * report.naming_score +
      0.10 * report.viewpoint_score + 0.13 * report.rhythm_score + 0.08 * report.macro_pacing_score;
  report.passed = report.overall_score >= MIN_PASS_SCORE;
  return report;
}

QualityReport QualityGuardrail::enforce(const QualityCheckInput& input,
                                        std::optional<double> min_score) const {
  QualityReport report = check(input);
  // The passed flag still reflects MIN_PASS_SCORE, not this threshold: with min_score 0.5, a
  // chapter at 0.55 is returned with passed = false.
  double threshold = min_score && *min_score != 0.0 ? *min_score : MIN_PASS_SCORE;
  if (report.overall_score < threshold)
    throw QualityViolationError(report.all_violations, report.overall_score);
  return report;
}

}  // namespace vellumor::engine::guardrails
