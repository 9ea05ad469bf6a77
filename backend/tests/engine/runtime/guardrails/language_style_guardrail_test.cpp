// Language style: templated structures, similes, rational analysis,
// circuitous descriptions and the surface audit's capped penalties.

#include "engine/runtime/guardrails/language_style_guardrail.h"

#include <gtest/gtest.h>

#include "engine/runtime/guardrails/surface_audit.h"

namespace vellumor::engine::guardrails {
namespace {

// Joins the copies end to end with no separator; a count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int index = 0; index < times; ++index) out += piece;
  return out;
}

TEST(LanguageStyleGuardrail, ScoresEachKindOfFinding) {
  struct Case {
    const char* name;
    std::string text;
    double score;
    std::vector<std::string> types;
    std::string first_original;
  };
  // The first simile is free and the second costs 0.075, so two similes score 0.925 with a single
  // finding, quoted from the second one. In the distance row eleven characters (一二三四五六七八九十一) stand
  // between 角度 and 思考, one more than a match may span, so the row scores 1.0.
  const std::vector<Case> cases = {
      {"empty", "", 1.0, {}, ""},
      {"one simile is free", "他像风一样跑得飞快无比。", 1.0, {}, ""},
      {"two similes",
       "他像风一样跑得飞快无比。她仿佛雪一般洁白无瑕啊。",
       0.925,
       {"数字比喻"},
       "仿佛雪一般洁白无瑕啊。"},
      {"three-step template",
       "首先我们吃饭，其次睡觉，最后出门。",
       0.895,
       {"八股文"},
       "首先我们吃饭，其次睡觉，最后"},
      {"progressive template",
       "他不仅聪明，而且勤奋，更是善良。",
       0.895,
       {"八股文"},
       "不仅聪明，而且勤奋，更"},
      {"no match across a line feed", "首先吃饭\n其次睡觉最后出门", 1.0, {}, ""},
      {"perspective analysis",
       "她从母亲的角度思考了很久。",
       0.88,
       {"过度理性"},
       "从母亲的角度思考"},
      {"perspective needs its verb within ten",
       "她从母亲的角度一二三四五六七八九十一思考。",
       1.0,
       {},
       ""},
      {"nested detour", "一种无法言说的悲伤涌来", 0.91, {"拐弯描写"}, "一种无法言说的悲伤涌来"},
  };
  LanguageStyleGuardrail guardrail;
  for (const auto& c : cases) {
    auto result = guardrail.check(c.text);
    EXPECT_NEAR(result.score, c.score, 1e-9) << c.name;
    std::vector<std::string> types;
    for (const auto& violation : result.violations) types.push_back(violation.type_name());
    // Whole vectors are compared, so a missing, extra or reordered finding fails the row.
    EXPECT_EQ(types, c.types) << c.name;
    // EXPECT_EQ above does not stop the test, so an empty finding list must be ruled out before
    // index 0 is read.
    if (!c.first_original.empty() && !result.violations.empty()) {
      EXPECT_EQ(result.violations[0].original_text, c.first_original) << c.name;
    }
  }
}

TEST(SurfaceAudit, PenaltiesFollowTheirThresholds) {
  // Two commentary phrases in exactly 1000 compact characters.
  EXPECT_NEAR(narrator_register_penalty("总的来说不得不说" + std::string(992, 'x')), 0.0857, 1e-4);
  // The same two phrases in 208 characters are denser than above yet cost nothing, so density
  // alone does not bring the penalty.
  EXPECT_EQ(narrator_register_penalty("总的来说不得不说" + std::string(200, 'x')), 0.0);
  // 的 at 10 per 100 compact characters, and at 8.8.
  EXPECT_NEAR(de_particle_pressure_penalty(repeat("的xxxxxxxxx", 100)), 0.042, 1e-9);
  // Eight pieces of 125 characters hold 8 的 in 1000 characters, or 0.8 per 100, which costs
  // nothing.
  EXPECT_EQ(
      de_particle_pressure_penalty(repeat("的" + std::string(124, 'x'), 8) + std::string(0, 'x')),
      0.0);
  // Twenty sentences of one length: the largest uniformity penalty.
  EXPECT_NEAR(sentence_length_uniformity_penalty(repeat("一二三四五六七八九十一二三四五。", 20)),
              0.06, 1e-12);
  // Thirteen equally even sentences stay free: uniformity is penalised only once there are enough
  // sentences to judge.
  EXPECT_EQ(sentence_length_uniformity_penalty(repeat("一二三四五六七八九十一二三四五。", 13)),
            0.0);
  // Sentences opening with 他/她.
  EXPECT_NEAR(repetitive_subject_penalty(repeat("他走了。", 10)), 0.12, 1e-12);
  // Each sentence opens with 他 in both calls, so the step from nine to ten sentences alone moves
  // the penalty from 0 to 0.12.
  EXPECT_EQ(repetitive_subject_penalty(repeat("他走了。", 9)), 0.0);
}

TEST(SurfaceAudit, SurfaceViolationAppearsFromTwoPointEightPercent) {
  // These twenty even sentences carry the 0.06 uniformity penalty, which is above the 2.8 percent
  // needed for a finding.
  auto result = LanguageStyleGuardrail().check(repeat("一二三四五六七八九十一二三四五。", 20));
  ASSERT_EQ(result.violations.size(), 1u);
  EXPECT_EQ(result.violations[0].type_name(), "行文质地（专业向）");
  EXPECT_NEAR(result.violations[0].severity, 0.75, 1e-12);
  EXPECT_NEAR(result.score, 0.94, 1e-12);  // the penalty counts once
}

TEST(SurfaceAudit, BulkyParagraphsNeedBlankLines) {
  std::string block(800, 'x');
  EXPECT_EQ(bulky_paragraph_metrics(block + "\n\n" + block + "\n\n" + block),
            (std::pair<std::size_t, std::size_t>{3, 3}));
  // With single line feeds the same three blocks form one paragraph, so no run of bulky paragraphs
  // is seen.
  EXPECT_EQ(default_scene_rhythm_penalty(block + "\n" + block + "\n" + block).first, 0.0);
  // The hint joins two reasons with ；: the long paragraphs, and the lack of dialogue or suspense
  // marks.
  auto [penalty, hint] = default_scene_rhythm_penalty(block + "\n\n" + block + "\n\n" + block);
  EXPECT_NEAR(penalty, 0.38, 1e-12);
  EXPECT_EQ(hint, "连续大块段落偏多（≥3段超长）；对话/悬念标点稀少且段落偏臃肿");
}

}  // namespace
}  // namespace vellumor::engine::guardrails
