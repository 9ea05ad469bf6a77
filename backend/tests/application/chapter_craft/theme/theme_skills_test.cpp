// The built-in theme skills, the author-defined skill wrapper and the skill
// registry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/skills/builtin_theme_skills.h"
#include "application/chapter_craft/theme/skills/custom_theme_skill_wrapper.h"
#include "application/chapter_craft/theme/skills/theme_skill_registry.h"
#include "support/logging/log_capture.h"

namespace vellumor::application::chapter_craft {
namespace {

using PlainJson = nlohmann::json;

// Exercises theme skills through their three hooks: context text for a chapter, extra hints for a
// beat, and checks for an audit. Each built-in skill decides from wording or beat focus whether to
// answer, and returns an empty string or list when it has nothing to add. CustomThemeSkillWrapper
// gives the same hooks to skills described in JSON, and ThemeSkillRegistry stores both kinds and
// selects them by genre or key. This helper reduces summaries to their keys, in order, so that
// listings can be compared directly.
std::vector<std::string> keys_of(const std::vector<ThemeSkillRegistry::SkillSummary>& summaries) {
  std::vector<std::string> keys;
  for (const auto& summary : summaries) keys.push_back(summary.key);
  return keys;
}

TEST(ThemeSkillsTest, CultivationSkillReadsTheContentNotTheOutline) {
  const CultivationSystemSkill skill;
  const std::string context = skill.on_context_build("n1", 1, "", "");
  // Novel, chapter, outline and existing context all differ, yet the text is the same: the context
  // is fixed.
  EXPECT_EQ(context, skill.on_context_build("n2", 9, "别的大纲", "已有上下文"));
  EXPECT_EQ(context.rfind("修炼境界体系（由低到高）：\n练气期 → 筑基期 → 金丹期 → 元婴期 → 化神期 "
                          "→ 合体期 → 大乘期 → 渡劫期",
                          0),
            0u);
  // The outline mentions a breakthrough but the chapter text does not, so no check is raised. The
  // next case puts the wording in the text and gets one.
  EXPECT_TRUE(skill.on_audit_enhance(1, "他在山间读书", "突破金丹").empty());
  EXPECT_EQ(skill.on_audit_enhance(1, "他终于筑基", ""),
            (std::vector<std::string>{"检查境界描写是否与全书体系一致（不可跳级、不可倒退）"}));
  // Focus and description are independent triggers: the first case fires on the focus alone, the
  // second on 突破 alone, and the third has neither.
  EXPECT_FALSE(skill.on_beat_enhance("闲谈", "cultivation", 1, "").empty());
  EXPECT_FALSE(skill.on_beat_enhance("准备突破", "dialogue", 1, "").empty());
  EXPECT_TRUE(skill.on_beat_enhance("闲谈", "dialogue", 1, "").empty());
}

TEST(ThemeSkillsTest, BattleDeductionAndEmotionSkillsFireOnTheirTriggers) {
  const BattleChoreographySkill battle;
  EXPECT_EQ(battle.on_beat_enhance("谈判桌上的交锋之外", "power_reveal", 1, "")
                .rfind("战斗编排增强提示：\n1. ", 0),
            0u);
  // An ordinary description still gets the battle hints when the focus is power_reveal.
  EXPECT_EQ(
      battle.on_beat_enhance("商量价钱", "power_reveal", 1, "").rfind("战斗编排增强提示：", 0), 0u);
  EXPECT_TRUE(battle.on_beat_enhance("商量价钱", "dialogue", 1, "").empty());
  // Here the chapter text is empty and the outline alone raises the two checks, unlike the
  // cultivation skill, which ignores the outline.
  EXPECT_EQ(battle.on_audit_enhance(1, "", "擂台比武").size(), 2u);

  const DeductionLogicSkill deduction;
  EXPECT_EQ(deduction.on_audit_enhance(1, "他开始推理", ""),
            (std::vector<std::string>{"检查揭露的真相是否在前文有充分的线索铺垫（公平原则）",
                                      "检查推理链是否有逻辑跳跃或缺失环节"}));
  EXPECT_EQ(deduction.on_context_build("", 0, "", "").rfind("推理公平原则检查清单：\n1. ", 0), 0u);

  const EmotionPacingSkill emotion;
  // A confession scene under the sensory focus gives nothing, while a plain rainy night under
  // romantic_tension does: this skill's beat hook goes by focus, not by description.
  EXPECT_TRUE(emotion.on_beat_enhance("雨夜告白", "sensory", 1, "言情").empty());
  EXPECT_EQ(
      emotion.on_beat_enhance("雨夜", "romantic_tension", 1, "").rfind("情感节奏增强提示：", 0),
      0u);
  EXPECT_EQ(emotion.on_audit_enhance(1, "", "两人误会加深").size(), 1u);
}

// Triggers are split at the ASCII comma, trimmed, and blank pieces dropped. "雨夜, 回忆" gives two
// words and either one fires, while " , ,, " leaves none, which means no restriction.
TEST(ThemeSkillsTest, CustomSkillTriggersSplitAtTheAsciiCommaOnly) {
  const struct {
    const char* triggers;
    const char* description;
    const char* focus;
    bool fires;
  } kCases[] = {
      {"雨夜, 回忆", "他陷入回忆", "emotion", true},
      {"雨夜, 回忆", "他走进酒馆", "emotion", false},
      {"雨夜，回忆", "他陷入回忆", "emotion", false},  // "，" keeps one trigger word
      {"雨夜，回忆", "雨夜，回忆涌来", "emotion", true},
      {" , ,, ", "任何节拍", "action", true},  // no piece left: every beat
      {"", "任何节拍", "action", true},
      {"dialogue", "两人交谈", "dialogue", true},  // the focus is searched too
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(std::string(row.triggers) + " / " + row.description);
    const CustomThemeSkillWrapper skill(PlainJson{{"skill_key", "k"},
                                                  {"skill_name", "自定义"},
                                                  {"beat_prompt", "写出雨声"},
                                                  {"beat_triggers", row.triggers}});
    // Comparing with the full prompt covers both results, since a skill that does not fire returns
    // an empty string.
    EXPECT_EQ(skill.on_beat_enhance(row.description, row.focus, 1, "") == "写出雨声", row.fires);
  }
}

// Both fields are checked at construction, so an unusable definition fails there and not later
// inside a hook. A null key is refused just like an absent one.
TEST(ThemeSkillsTest, CustomSkillNeedsAKeyAndAName) {
  EXPECT_THROW(CustomThemeSkillWrapper(PlainJson{{"skill_name", "无键"}}), InvalidCustomSkillError);
  EXPECT_THROW(CustomThemeSkillWrapper(PlainJson{{"skill_key", "k"}}), InvalidCustomSkillError);
  EXPECT_THROW(CustomThemeSkillWrapper(PlainJson{{"skill_key", nullptr}, {"skill_name", "名"}}),
               InvalidCustomSkillError);
  const CustomThemeSkillWrapper skill(PlainJson{{"skill_key", "k"},
                                                {"skill_name", "名"},
                                                {"context_prompt", "上下文"},
                                                {"compatible_genres", PlainJson::array({"wuxia"})},
                                                {"audit_checks", {"检查一", "检查二"}}});
  EXPECT_EQ(skill.on_context_build("n1", 3, "", ""), "上下文");
  // No triggers would normally mean every beat, but without a beat prompt there is still nothing
  // to return.
  EXPECT_EQ(skill.on_beat_enhance("任何", "action", 1, ""), "");  // no beat prompt
  EXPECT_EQ(skill.on_audit_enhance(1, "", ""), (std::vector<std::string>{"检查一", "检查二"}));
  EXPECT_EQ(skill.compatible_genres(), (std::vector<std::string>{"wuxia"}));
}

// Discovery order is also listing order, and the genre filter preserves it.
TEST(ThemeSkillsTest, RegistryFiltersByGenreAndKeepsRegistrationOrder) {
  LogCapture logs;
  ThemeSkillRegistry registry;
  EXPECT_EQ(registry.to_string(), "<ThemeSkillRegistry [(empty)]>");
  EXPECT_EQ(registry.auto_discover(), 4);
  EXPECT_EQ(registry.registered_keys(),
            (std::vector<std::string>{"cultivation_system", "battle_choreography",
                                      "deduction_logic", "emotion_pacing"}));
  EXPECT_EQ(keys_of(registry.list_for_genre("xuanhuan")),
            (std::vector<std::string>{"cultivation_system", "battle_choreography"}));
  EXPECT_EQ(keys_of(registry.list_for_genre("suspense")),
            (std::vector<std::string>{"deduction_logic"}));
  // An empty list is a normal answer: dushi has an agent of its own, but no built-in skill names
  // it as compatible.
  EXPECT_TRUE(registry.list_for_genre("dushi").empty());

  registry.register_(std::make_shared<CustomThemeSkillWrapper>(
      PlainJson{{"skill_key", "any"}, {"skill_name", "通用"}}));
  // A skill that lists no compatible genres is offered for every genre, even one the registry has
  // never heard of, whereas the built-ins appear only under genres they name.
  EXPECT_EQ(keys_of(registry.list_for_genre("unknown-genre")), (std::vector<std::string>{"any"}));

  // The result follows the order of the request, not of registration, and unknown keys are
  // skipped, so it can be shorter than the request and must not be matched to it by index.
  const auto picked =
      registry.get_skills_by_keys({"emotion_pacing", "missing", "battle_choreography"});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0]->skill_key(), "emotion_pacing");
  EXPECT_EQ(picked[1]->skill_key(), "battle_choreography");

  EXPECT_EQ(registry.auto_discover(), 4);
  // The second discovery replaces the four built-ins in place and leaves the custom skill alone,
  // so there are five entries and four warnings.
  EXPECT_EQ(registry.size(), 5u);
  EXPECT_EQ(logs.count("增强技能重复注册："), 4u) << logs.dump();
  EXPECT_TRUE(logs.contains("增强技能自动发现完成，共注册 4 个技能"));
  EXPECT_TRUE(registry.unregister("any"));
  // Removing a key that is already gone reports false and does not throw.
  EXPECT_FALSE(registry.unregister("any"));
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
