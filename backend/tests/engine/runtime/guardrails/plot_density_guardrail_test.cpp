// Plot density: stacked modifiers, progression by paragraph, information
// points per thousand characters.

#include "engine/runtime/guardrails/plot_density_guardrail.h"

#include <gtest/gtest.h>

namespace vellumor::engine::guardrails {
namespace {

// Descriptive paragraphs come first and those with action after them, so the numbers of the
// lacking paragraphs are known in advance. The blank line matters: single line feeds would leave
// one paragraph.
std::string paragraphs_of(int lacking, int moving) {
  std::string text;
  for (int index = 0; index < lacking + moving; ++index) {
    if (!text.empty()) text += "\n\n";
    text += index < lacking ? "月光映照湖面，微风飘过树梢。" : "他推开房门，快步走了进去。";
  }
  return text;
}

std::string times(const std::string& piece, int count) {
  std::string out;
  for (int index = 0; index < count; ++index) out += piece;
  return out;
}

TEST(PlotDensityGuardrail, ScoresEachCategory) {
  struct Case {
    const char* name;
    std::string text;
    double score;
    std::vector<std::string> types;
  };
  // Density is measured against 5 points per thousand, at 0.06 for each point short: three points
  // lose 2 × 0.06 = 0.12 and one point loses 0.24. No points would lose 0.30 but the loss is
  // capped at 0.25. An attributive stack costs 0.18 and an adverb stack 0.15, once however long
  // the run is, so the long runs give 1 - 0.18 - 0.25 = 0.57 and 1 - 0.15 - 0.25 = 0.6. A turn
  // word such as 但 cancels the stack. Four lacking paragraphs of six (67%) are a finding, five of
  // twelve (42%) are not.
  const std::vector<Case> cases = {
      {"empty", "", 1.0, {}},
      {"three points per thousand", "推推推" + std::string(997, 'x'), 0.88, {"low_info_density"}},
      {"one point per thousand", "推" + std::string(999, 'x'), 0.76, {"low_info_density"}},
      {"no point: capped", std::string(1000, 'x'), 0.75, {"low_info_density"}},
      {"under 150 characters", std::string(149, 'x'), 1.0, {}},
      {"attributive stack", "美丽的温柔的善良的姑娘", 0.82, {"adj_redundancy"}},
      {"stack with a turn", "美丽的但温柔的善良的姑娘", 1.0, {}},
      {"adverb stack", "轻轻地缓缓地", 0.85, {"adj_redundancy"}},
      {"four of six paragraphs lacking", paragraphs_of(4, 2), 0.7, {"low_progression_ratio"}},
      {"five of twelve lacking", paragraphs_of(5, 7), 1.0, {}},
      {"single line breaks make one paragraph", "月光映照湖面。\n微风飘过。\n树影摇动。", 1.0, {}},
      // Long repeated runs ran the matcher out of stack, and the stacking
      // findings were silently dropped.
      {"attributive run x1000",
       times("的古老的幽深的静谧的", 1000),
       0.57,
       {"adj_redundancy", "low_info_density"}},
      {"attributive run x3000",
       times("的古老的幽深的静谧的", 3000),
       0.57,
       {"adj_redundancy", "low_info_density"}},
      {"adverb run x2000",
       times("轻轻地缓缓地", 2000),
       0.6,
       {"adj_redundancy", "low_info_density"}},
  };
  PlotDensityGuardrail guardrail;
  for (const auto& c : cases) {
    auto result = guardrail.check(c.text, "");
    EXPECT_NEAR(result.score, c.score, 1e-9) << c.name;
    std::vector<std::string> types;
    for (const auto& violation : result.violations) types.push_back(violation.violation_type);
    EXPECT_EQ(types, c.types) << c.name;
  }
}

TEST(PlotDensityGuardrail, MessagesCarryPlacesAndRates) {
  auto progression = PlotDensityGuardrail().check(paragraphs_of(4, 2));
  // Stops here on a wrong count, because the lines below read index 0.
  ASSERT_EQ(progression.violations.size(), 1u);
  EXPECT_EQ(progression.violations[0].description,
            "叙事推进比例偏低：4/6段（67%）属于纯描写/纯氛围，缺少角色行为或事件推进");
  EXPECT_EQ(progression.violations[0].suggestion,
            "在以下段落中加入人物动作、认知转变或情节钩子：第1段、第2段、第3段、第4段");
  // Three points in exactly 1000 characters make the printed rate 3.0.
  auto density = PlotDensityGuardrail().check("推推推" + std::string(997, 'x'));
  EXPECT_EQ(density.violations[0].description, "信息密度偏低：3.0点/千字（基准5）");
  auto stack = PlotDensityGuardrail().check("开头\n\n美丽的温柔的善良的姑娘");
  EXPECT_EQ(stack.violations[0].position, "第3行附近");
  // 发现 is one action point and one reveal point.
  EXPECT_EQ(information_points("发现"), 2u);
}

}  // namespace
}  // namespace vellumor::engine::guardrails
