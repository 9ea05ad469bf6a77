// What a theme agent adds to a chapter: context sections in order, audit
// findings, the first matching beat template, and what stays when the agent
// throws half-way.

#include "engine/pipelines/theme_enrichment.h"

#include <gtest/gtest.h>

#include "engine/pipelines/fake_theme_agent.h"

namespace vellumor::engine::pipelines {
namespace {

using testing::FakeThemeAgent;

// The outline contains 夜探, 藏经阁, 师父 and 对峙 but not 比武. The beat template test depends on exactly
// these matches.
const ThemeChapter kThemeChapter{"n1", 7, "夜探藏经阁，与师父对峙"};

// Fills the context side only; the audit lists and templates stay empty, so a test that needs
// findings sets them itself.
FakeThemeAgent full_agent() {
  FakeThemeAgent agent;
  agent.directives.world_rules = "内力分九重";
  agent.directives.taboos = "不写枪械";
  agent.persona = "你是一位老派武侠作者";
  agent.rules = {"招式有名", "对白半文半白"};
  agent.skills_context = "【打斗编排】\n一招一式";
  return agent;
}

TEST(ThemeDirectivesTest, RendersNonEmptyFieldsUnderTheirHeadings) {
  application::chapter_craft::ThemeDirectives directives;
  EXPECT_EQ(directives.to_context_text(), "");
  // Taboos are set before the world rules but must come out after them: the order is fixed by the
  // rendering. Blank lines stand between filled fields only, so a lone field has none around it.
  directives.taboos = "不写枪械";
  EXPECT_EQ(directives.to_context_text(), "【题材禁忌】\n不写枪械");
  directives.world_rules = "内力分九重";
  directives.tropes_to_avoid = "退婚流";
  EXPECT_EQ(directives.to_context_text(),
            "【世界观规则】\n内力分九重\n\n【题材禁忌】\n不写枪械\n\n【应避免的套路】\n退婚流");
}

TEST(ThemeEnrichmentTest, AppendsContextSectionsInOrder) {
  const FakeThemeAgent agent = full_agent();
  std::string context = "基础上下文";
  append_theme_context(agent, kThemeChapter, context);
  EXPECT_EQ(context,
            "基础上下文\n\n【世界观规则】\n内力分九重\n\n【题材禁忌】\n不写枪械"
            "\n\n【题材人设】\n你是一位老派武侠作者"
            "\n\n【题材写作规则】\n- 招式有名\n- 对白半文半白"
            "\n\n【打斗编排】\n一招一式");
  // The skills saw the context as it stood before their own section.
  EXPECT_EQ(
      agent.seen_context,
      "基础上下文\n\n【世界观规则】\n内力分九重\n\n【题材禁忌】\n不写枪械"
      "\n\n【题材人设】\n你是一位老派武侠作者\n\n【题材写作规则】\n- 招式有名\n- 对白半文半白");
}

TEST(ThemeEnrichmentTest, EmptyAgentAddsNothing) {
  const FakeThemeAgent agent;
  std::string context = "基础上下文";
  append_theme_context(agent, kThemeChapter, context);
  // An empty section must leave out its heading and its separator as well, or the text would grow
  // by blank lines.
  EXPECT_EQ(context, "基础上下文");
  nlohmann::ordered_json violations = nlohmann::ordered_json::array();
  append_theme_audit(agent, "wuxia", kThemeChapter, "正文", violations);
  EXPECT_TRUE(violations.empty());
}

TEST(ThemeEnrichmentTest, ThrowingAgentKeepsWhatWasAppendedBefore) {
  FakeThemeAgent agent = full_agent();
  agent.throw_in = "rules";
  std::string context = "基础上下文";
  // The context is passed by reference and extended section by section, so directives and persona
  // are already in the caller's string when the rules throw.
  EXPECT_THROW(append_theme_context(agent, kThemeChapter, context), std::runtime_error);
  EXPECT_EQ(context,
            "基础上下文\n\n【世界观规则】\n内力分九重\n\n【题材禁忌】\n不写枪械\n\n【题材人设】\n你"
            "是一位老派武侠作者");

  agent.throw_in = "skills_audit";
  // One quality check is set so that a finding exists before the skills audit throws; the size of
  // 1 below then shows it was kept.
  agent.quality_checks = {"打斗是否有名有招"};
  nlohmann::ordered_json violations = nlohmann::ordered_json::array();
  EXPECT_THROW(append_theme_audit(agent, "wuxia", kThemeChapter, "正文", violations),
               std::runtime_error);
  EXPECT_EQ(violations.size(), 1u);
}

TEST(ThemeEnrichmentTest, AuditFindingsCarryTheGenreKeyAsDimension) {
  FakeThemeAgent agent;
  agent.quality_checks = {"打斗是否有名有招"};
  agent.skills_audit = {"是否出现现代器物", "门派称谓是否统一"};
  struct Case {
    const char* genre_key;
    const char* dimension;
  };
  // The second case covers the fallback: an empty genre key gives the dimension "theme" instead of
  // an empty one.
  for (const auto& c : {Case{"武侠", "武侠"}, Case{"", "theme"}}) {
    SCOPED_TRACE(c.genre_key);
    // Starts with one finding already in place, as after the policy validator. The new ones must
    // follow it: 1 existing, 1 quality check and 2 skill audits make 4, with the first new one at
    // index 1.
    nlohmann::ordered_json violations =
        nlohmann::ordered_json::array({{{"type", "from_validator"}}});
    append_theme_audit(agent, c.genre_key, kThemeChapter, "正文", violations);
    ASSERT_EQ(violations.size(), 4u);
    // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
    // inserted.
    EXPECT_EQ(violations[1].dump(),
              std::string(R"({"dimension":")") + c.dimension +
                  R"(","type":"theme_audit","severity":0.5,"description":"打斗是否有名有招",)"
                  R"("suggestion":"对照题材审计标准修订本章"})");
    EXPECT_EQ(violations[2]["type"], "theme_skill_audit");
    EXPECT_EQ(violations[2]["suggestion"], "对照题材 Skill 审计项修订本章");
    EXPECT_EQ(violations[3]["description"], "门派称谓是否统一");
  }
}

TEST(ThemeEnrichmentTest, BeatTemplateOfHighestPriorityThatMatchesWins) {
  FakeThemeAgent agent;
  // Priority 90 needs 比武, which the outline lacks. Two templates of priority 60 match, and the one
  // listed first wins, so ties keep list order. The one of priority 10 would match too but comes
  // too late. Both beats of the winner are written.
  agent.templates = {
      {{"比武"}, {{"擂台开场", 300, "action"}}, 90},
      {{"藏经阁", "师父"}, {{"潜入", 400, "suspense"}, {"对峙", 600, "dialogue"}}, 60},
      {{"对峙"}, {{"不该出现", 100, "action"}}, 60},
      {{"夜探"}, {{"也不该出现", 100, "action"}}, 10},
  };
  std::string context = "上下文";
  append_beat_template_directive(agent, kThemeChapter.outline, context);
  EXPECT_EQ(
      context,
      "上下文\n\n【题材节拍指令（融入导演剧本）】\n在撰写导演剧本时，请确保以下节拍在场景中体现：\n"
      "- 潜入（约400字，聚焦suspense）\n- 对峙（约600字，聚焦dialogue）");

  // No directive, not even the heading, may be added for an empty outline or for one without a
  // matching keyword.
  std::string untouched = "上下文";
  append_beat_template_directive(agent, "", untouched);
  append_beat_template_directive(agent, "种田日常", untouched);
  EXPECT_EQ(untouched, "上下文");
}

}  // namespace
}  // namespace vellumor::engine::pipelines
