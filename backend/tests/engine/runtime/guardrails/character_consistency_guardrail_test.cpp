// Character consistency against masks: belief, voice, wounds, thin profiles.

#include "engine/runtime/guardrails/character_consistency_guardrail.h"

#include <gtest/gtest.h>

namespace vellumor::engine::guardrails {
namespace {

// Fills in the name alone, so each test adds just the trait it wants judged; left bare, the mask
// is the input for thin_profile.
CharacterMask mask(std::string name) {
  CharacterMask m;
  m.name = std::move(name);
  return m;
}

TEST(CharacterConsistencyGuardrail, ScoresEachRule) {
  auto believer = mask("李逸");
  believer.core_belief = "绝不轻信他人";
  auto terse = mask("李逸");
  terse.voice_style = "惜字如金";
  auto strong = mask("沈青");
  strong.core_belief = "强者为尊";
  auto wounded = mask("沈青");
  // The text 有人从身后靠近 sets this wound off without holding the whole trigger: 有人 and 靠近 occur, 左后方
  // does not, and two words of three are enough.
  wounded.active_wounds = {{"旧伤", "有人靠近左后方", "本能地拔刀"}};
  // Sits on the limit for a terse voice: 30 characters pass, and the added y makes 31, which is
  // reported.
  const std::string thirty(30, 'x');

  struct Case {
    const char* name;
    MaskMap masks;
    std::string text;
    double score;
    std::vector<std::string> types;
  };
  // The key "a" occurs in none of the texts, so a character is found by the mask's name. Belief
  // rules need that name in the text; the wound rule fires without it.
  const std::vector<Case> cases = {
      {"no masks", {}, "李逸走了", 1.0, {}},
      {"names only", {{"李逸", mask("李逸")}}, "李逸走了", 0.876, {"thin_profile"}},
      {"trust against belief", {{"a", believer}}, "李逸毫无防备地跟着陌生人走了。", 0.86, {"ooc"}},
      {"trust of strangers", {{"a", believer}}, "李逸竟然相信了这个陌生的人。", 0.86, {"ooc"}},
      {"belief with the name absent", {{"a", believer}}, "毫无防备的人", 1.0, {}},
      {"weakness against power", {{"a", strong}}, "沈青连连求饶。", 0.88, {"ooc"}},
      {"terse voice, 30 characters", {{"a", terse}}, "李逸说：“" + thirty + "”", 1.0, {}},
      {"terse voice, 31 characters",
       {{"a", terse}},
       "李逸说：“" + thirty + "y”",
       0.88,
       {"voice_mismatch"}},
      {"wound without reflex", {{"a", wounded}}, "有人从身后靠近。", 0.84, {"wound_trigger_miss"}},
      {"wound with a reflex anywhere", {{"a", wounded}}, "有人从身后靠近。天很冷。", 1.0, {}},
  };
  CharacterConsistencyGuardrail guardrail;
  for (const auto& c : cases) {
    auto result = guardrail.check(c.text, c.masks);
    EXPECT_NEAR(result.score, c.score, 1e-9) << c.name;
    std::vector<std::string> types;
    for (const auto& violation : result.violations) types.push_back(violation.violation_type);
    // Compares the whole list, so an extra violation fails the case as much as a missing one.
    EXPECT_EQ(types, c.types) << c.name;
  }
}

TEST(CharacterConsistencyGuardrail, DialogueGoesToTheLatestNamedSpeaker) {
  auto chatty = mask("沈青");
  chatty.voice_style = "话多";
  MaskMap masks = {{"a", mask("李逸")}, {"b", chatty}};
  // 沈青 is named last before the short line, so the line is hers.
  auto result = CharacterConsistencyGuardrail().check("李逸看着沈青。“好。”李逸转身。", masks);
  // One violation also means the bare 李逸 mask adds no thin_profile beside a filled one. The assert
  // guards the indexing below.
  ASSERT_EQ(result.violations.size(), 1u);
  EXPECT_EQ(result.violations[0].character_name, "沈青");
  // 好。 counts as 2: the full stop is included, and characters are counted, not UTF-8 bytes.
  EXPECT_EQ(result.violations[0].description, "角色沈青语言风格为话多，但对话过短(2字)");
  // Names are literal text, whatever they hold.
  auto odd = mask("a.*(");
  odd.core_belief = "绝不轻信";
  // Taken as a regular expression, a.* would match abc and the open bracket would be a syntax
  // error.
  EXPECT_EQ(CharacterConsistencyGuardrail().check("abc毫无防备", {{"x", odd}}).violations.size(),
            0u);
  EXPECT_EQ(CharacterConsistencyGuardrail().check("a.*(毫无防备", {{"x", odd}}).violations.size(),
            1u);
}

TEST(CharacterConsistencyGuardrail, TriggersMatchByWordsSynonymsAndBigrams) {
  struct Case {
    const char* trigger;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"有人靠近左后方", "有人走到他身边", true},   // 有人, 靠近 (synonym 走到)
      {"有人靠近左后方", "左后方空无一物", false},  // one of three
      {"看到女性遇险", "眼前的姑娘受伤了", true},
      {"有人站在他左后方", "有人来了", true},  // 有人站 through its bigram 有人
      {"的了", "任何文字", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(semantic_trigger_match(c.trigger, c.text), c.matches) << c.trigger;
}

}  // namespace
}  // namespace vellumor::engine::guardrails
