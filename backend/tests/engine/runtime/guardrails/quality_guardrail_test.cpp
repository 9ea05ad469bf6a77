// The weighted seven-dimension check, its enforce mode and the policy
// validator's fallback.

#include "engine/runtime/guardrails/quality_guardrail.h"

#include <gtest/gtest.h>

#include "engine/runtime/guardrails/policy_validator.h"

namespace vellumor::engine::guardrails {
namespace {

// Ten templated, purely descriptive paragraphs: far below the pass mark.
std::string templated_text() {
  std::string text;
  for (int index = 0; index < 10; ++index) {
    // Blank lines keep the ten sentences as ten paragraphs for the progression ratio; the template
    // in each of them drives the language score down to 0.
    if (!text.empty()) text += "\n\n";
    text += "首先天色渐暗，其次雾气弥漫，最后一片寂静。";
  }
  return text;
}

// Fills in the text and goal alone; the other fields keep their defaults, so dimensions that
// depend on them fall back to fixed scores.
QualityCheckInput input_of(std::string text, std::string goal = "") {
  QualityCheckInput input;
  input.text = std::move(text);
  input.chapter_goal = std::move(goal);
  return input;
}

TEST(QualityGuardrail, WeighsTheDimensionsAndTheirDefaults) {
  CharacterMask named;
  named.name = "林舟";
  struct Case {
    const char* name;
    QualityCheckInput input;
    double overall;
    double character_consistency;
    double plot_density;
    bool passed;
  };
  auto with_masks = input_of("", "林舟在雨夜找到了失踪的账本");
  // The mask holds a name and no traits, which is enough to lift character consistency from 0.73
  // to 0.876.
  with_masks.character_masks = MaskMap{{"林舟", named}};
  // A weak goal turns a density score s into 0.92 × s - 0.045, so empty text gets 0.875 instead of
  // 1.0. With density weighted 0.18, a strong goal adds 0.18 × 0.125 = 0.0225 and takes 0.8834 to
  // 0.9059. The templated text has a density of 0.45 before that cut, 0.369 after it, and its sum
  // has no term for language style, which scores 0; the total is about 0.562.
  const std::vector<Case> cases = {
      {"empty text, no goal", input_of(""), 0.8834, 0.73, 0.875, true},
      {"strong goal", input_of("", "林舟在雨夜找到了失踪的账本"), 0.9059, 0.73, 1.0, true},
      {"names-only masks", with_masks, 0.9059 + 0.23 * (0.876 - 0.73), 0.876, 1.0, true},
      {"templated description", input_of(templated_text()),
       0.23 * 0.73 + 0.18 * (0.45 * 0.92 - 0.045) + 0.041 + 0.077 + 0.13 + 0.08, 0.73,
       0.45 * 0.92 - 0.045, false},
  };
  QualityGuardrail guardrail;
  for (const auto& c : cases) {
    auto report = guardrail.check(c.input);
    EXPECT_NEAR(report.overall_score, c.overall, 1e-9) << c.name;
    EXPECT_NEAR(report.character_consistency_score, c.character_consistency, 1e-9) << c.name;
    EXPECT_NEAR(report.plot_density_score, c.plot_density, 1e-9) << c.name;
    // No row passes names or a scene, so naming and viewpoint stay at their defaults throughout.
    EXPECT_NEAR(report.naming_score, 0.82, 1e-12) << c.name;
    EXPECT_NEAR(report.viewpoint_score, 0.77, 1e-12) << c.name;
    EXPECT_EQ(report.passed, c.passed) << c.name;
  }
}

TEST(QualityGuardrail, WeakGoals) {
  struct Case {
    std::string goal;
    bool weak;
  };
  // A goal opening with 第 needs more than 28 characters to count as strong: 第 plus 27 is weak, 第
  // plus 28 is not. That is why the third-chapter row is weak although it states a real event.
  // 自动生成 makes even a long goal weak. Outer spaces are trimmed before the length is judged, and
  // six plain characters are enough without the 第 opening.
  const std::vector<Case> cases = {
      {"", true},
      {"  短目标  ", true},
      {"第3章（保存后自动）", true},
      {"第三章：林舟在雨夜找到了失踪的账本", true},
      {"第" + std::string(28, 'x'), false},
      {"第" + std::string(27, 'x'), true},
      {"第" + std::string(28, 'x') + "自动生成", true},
      {"林舟找到账本", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_weak_chapter_goal(c.goal), c.weak) << c.goal;
}

TEST(QualityGuardrail, ViolationMapsCarryCodesOrNames) {
  auto input = input_of(templated_text());
  input.character_names = std::vector<std::string>{"李逸"};
  auto report = QualityGuardrail().check(input);
  ASSERT_FALSE(report.all_violations.empty());
  const auto& first = report.all_violations[0];
  EXPECT_EQ(first["dimension"], "language_style");
  EXPECT_EQ(first["type"], "八股文");
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison below fixes their order as well as
  // their names.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"dimension", "type", "severity", "original", "suggestion"}));
  bool density_code = false;
  bool naming_with_character = false;
  for (const auto& violation : report.all_violations) {
    // Density findings carry a code as their type, while the language finding above carries its
    // display name.
    if (violation["dimension"] == "plot_density" && violation["type"] == "low_info_density")
      density_code = true;
    // The dimension is tested first because just the naming maps are sure to hold "character";
    // operator[] on a const json object must not be given an absent key.
    if (violation["dimension"] == "naming" && violation["character"] == "李逸")
      naming_with_character = true;
  }
  EXPECT_TRUE(density_code);
  EXPECT_TRUE(naming_with_character);
  auto map = report.to_dict();
  EXPECT_EQ(map["scores"].size(), 7u);
  EXPECT_EQ(map["violation_count"], report.all_violations.size());
}

TEST(QualityGuardrail, EnforceUsesTheGivenThresholdUnlessZero) {
  QualityGuardrail guardrail;
  EXPECT_NO_THROW(guardrail.enforce(input_of(""), 0.0));
  // Empty input scores 0.8834, which passes at 0.88 and fails at 0.9 below.
  EXPECT_NO_THROW(guardrail.enforce(input_of(""), 0.88));
  try {
    guardrail.enforce(input_of(""), 0.9);
    // Without this line a call that did not throw would let the test pass unnoticed.
    FAIL() << "expected a violation error";
  } catch (const QualityViolationError& error) {
    EXPECT_NEAR(error.overall_score(), 0.8834, 1e-9);
    // The score is rounded to two places, and the count of 0 shows that a low score is enough to
    // fail without a single finding.
    EXPECT_STREQ(error.what(), "质量检查不通过(评分0.88)，共0项违规");
  }
  // With no threshold given the guardrail's own pass mark applies; the templated text scores about
  // 0.562. advise below returns the same verdict without throwing.
  EXPECT_THROW(guardrail.enforce(input_of(templated_text())), QualityViolationError);
  EXPECT_FALSE(guardrail.advise(input_of(templated_text())).passed);
}

// A taboo detector that fails, standing in for any failing dimension.
class FailingDetector : public TabooDetector {
 public:
  bool violates(std::string_view, const CharacterMask&, std::string_view) const override {
    throw std::runtime_error("禁忌检测失败");
  }
};

TEST(PolicyValidator, CopiesSixScoresOrFallsBack) {
  PolicyValidator validator;
  auto report = validator.check(input_of(""));
  EXPECT_NEAR(report.overall_score, 0.8834, 1e-9);
  EXPECT_NEAR(report.plot_density_score, 0.875, 1e-9);
  // Six scores here against seven in the quality report: the validator does not pass on every
  // dimension.
  EXPECT_EQ(report.to_dict()["scores"].size(), 6u);
  EXPECT_THROW(validator.enforce(input_of(""), 0.9), PolicyViolationError);

  // The failing detector goes in through the quality guardrail, so its exception arises deep
  // inside a normal check.
  PolicyValidator failing(std::make_shared<QualityGuardrail>(std::make_shared<FailingDetector>()),
                          0.6);
  CharacterMask mask;
  mask.name = "林舟";
  // Gives the detector a taboo to be asked about, which makes it throw.
  mask.moral_taboos = {"杀生"};
  auto input = input_of("林舟走了");
  input.character_masks = MaskMap{{"林舟", mask}};
  // The exception does not reach the caller; a fixed report with an overall score of 0.85 comes
  // back instead.
  auto fallback = failing.advise(input);
  EXPECT_EQ(fallback.overall_score, 0.85);
  EXPECT_EQ(fallback.naming_score, 0.95);
  EXPECT_TRUE(fallback.passed);
  // The threshold is inclusive: 0.85 passes at 0.85 and fails at 0.86.
  EXPECT_NO_THROW(failing.enforce(input, 0.85));
  EXPECT_THROW(failing.enforce(input, 0.86), PolicyViolationError);

  // With no guardrail at all the same fallback is given, even for text that the real check fails.
  PolicyValidator without(nullptr, 0.6);
  EXPECT_EQ(without.check(input_of(templated_text())).overall_score, 0.85);
}

TEST(QualityGuardrail, AdversarialLazyPatternsStayLinear) {
  // Many openings of lazy patterns and no line feed: answered, not failed.
  std::string text;
  // Makes 20,000 characters in which 从 and 不仅 open a pattern again and again without the words
  // that would close it.
  for (int index = 0; index < 4000; ++index) text += "从不仅宗主";
  auto report = QualityGuardrail().check(input_of(text));
  EXPECT_GT(report.overall_score, 0.0);
  auto validated = PolicyValidator().check(input_of(text));
  // 0.85 is the fallback score, so another value shows that the real check finished without
  // throwing.
  EXPECT_NE(validated.overall_score, 0.85);
}

}  // namespace
}  // namespace vellumor::engine::guardrails
