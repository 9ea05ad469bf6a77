// The psyche panel's description patterns and the anchors they seed.

#include <gtest/gtest.h>

#include "application/character/psyche/psyche_patterns.h"
#include "application/character/psyche/psyche_record.h"
#include "application/character/psyche/psyche_seed.h"

namespace vellumor::application::psyche {
namespace {

using nlohmann::ordered_json;

// One row of the table below. A rule is a plain function from a description to the clause it
// found, so rules of different kinds can share one loop.
struct PatternCase {
  const char* name;
  std::string (*rule)(std::string_view);
  const char* description;
  const char* expected;
};

TEST(PsychePatternsTest, EachRuleFindsItsLeftmostClause) {
  // An empty expected string means no match. 只有变强才能活下去才行 stops at the first 才 and gives 只有变强才,
  // while in 只有才会 the 才 directly after 只有 cannot close the match, so the result runs on to the
  // end. A comma ends the clause, which is why 只有变强，才 finds nothing. Inner lack puts 需要面对并修正：
  // before the clause; taboo joins its finds with 、 and lists a clause twice when it was found
  // twice.
  const PatternCase kCases[] = {
      {"belief: trust words", extract_core_belief, "他坚信正义终将胜利，绝不背叛朋友。",
       "坚信正义终将胜利"},
      {"belief: never words", extract_core_belief, "她从不低头。", "从不低头"},
      {"belief: only…then, fewest", extract_core_belief, "只有变强才能活下去才行", "只有变强才"},
      {"belief: only needs one char first", extract_core_belief, "只有才会", "只有才会"},
      {"belief: only without end in clause", extract_core_belief, "只有变强，才", ""},
      {"belief: principle", extract_core_belief, "他的原则是不杀妇孺。", "原则是不杀妇孺"},
      {"belief: none", extract_core_belief, "一个普通人。", ""},
      {"motivation: aim, at most 40", extract_core_motivation, "他为了复仇而活。", "为了复仇而活"},
      {"motivation: take as", extract_core_motivation, "以天下为己任的侠客", "以天下为己任的侠客"},
      {"motivation: act", extract_core_motivation, "一生守护师门。", "守护师门"},
      {"motivation: too short", extract_core_motivation, "为了他", ""},
      {"inner lack: backfire", extract_inner_lack, "他却被仇恨反噬。",
       "需要面对并修正：却被仇恨反噬"},
      {"inner lack: burden", extract_inner_lack, "背负血海深仇。", "需要面对并修正：背负血海深仇"},
      {"inner lack: fear", extract_inner_lack, "他不敢面对过去。", "需要面对并修正：不敢面对过去"},
      {"taboo: repeats kept", extract_taboo, "他坚信正义终将胜利，绝不背叛朋友。",
       "绝不背叛朋友、绝不背叛朋友"},
      {"taboo: line and never", extract_taboo, "逆鳞是家人，从不说谎。", "逆鳞是家人、从不说谎"},
      {"taboo: first three", extract_taboo, "绝不认输，绝不求饶，绝不回头。",
       "绝不认输、绝不求饶、绝不回头"},
  };
  for (const auto& row : kCases) {
    // EXPECT_EQ lets the loop go on after a wrong row, so the streamed name is what tells the
    // failing rows apart.
    EXPECT_EQ(row.rule(row.description), row.expected) << row.name;
  }
}

TEST(PsychePatternsTest, VoiceWoundAndRoleRules) {
  // Two traits in the description give two tags, joined by 、.
  EXPECT_EQ(derive_voice_tag("冷面剑客，沉默寡言。", ""), "冷峻、惜字如金");
  // A second argument with text in it wins over the description and is quoted as it came, outer
  // spaces included.
  EXPECT_EQ(derive_voice_tag("冷面剑客，沉默寡言。", "  嗯  "), "口头禅：  嗯  ");
  EXPECT_EQ(derive_voice_tag("他总是滔滔不绝。", ""), "话多");
  EXPECT_EQ(derive_voice_tag("", ""), "");

  // The mental state is a fallback for a description without a wound clause: 焦虑 is then reported,
  // while NORMAL and 正常 count as nothing to report. An empty description gives an empty wound even
  // when the state is 焦虑.
  struct WoundCase {
    const char* description;
    const char* mental_state;
    const char* expected;
  } kWounds[] = {
      {"他曾被最信任的人背叛，从此封心。", "NORMAL", "曾被最信任的人背叛"},
      {"当年背叛", "NORMAL", ""},
      {"她失去了唯一的亲人。", "NORMAL", "失去了唯一的亲人"},
      {"心结是那场大火。", "NORMAL", "心结是那场大火"},
      {"他畏惧黑暗。", "NORMAL", "畏惧黑暗"},
      {"一个普通人。", "焦虑", "当前心理状态异常：焦虑"},
      {"一个普通人。", "正常", ""},
      {"", "焦虑", ""},
  };
  for (const auto& row : kWounds) {
    EXPECT_EQ(extract_wound(row.description, row.mental_state), row.expected) << row.description;
  }

  // Position in the text decides between two different role words: swapping 主角 and 师兄 in the
  // sentence swaps the answer.
  EXPECT_EQ(role_from_description("本书主角，也是师兄"), "主角");
  EXPECT_EQ(role_from_description("师兄，也是主角"), "师兄");
  // At one position the word earlier in the list wins.
  EXPECT_EQ(role_from_description("主人公"), "主人公");
  EXPECT_EQ(role_from_description("路人"), "");
}

TEST(PsychePatternsTest, LongTextWithoutPunctuationIsAnswered) {
  // Triggers everywhere and no end word: each rule looks at every clause once.
  std::string text;
  // Index 0 is even, so the text opens with 风起云涌 and the first 只有 starts at the fifth character.
  for (int index = 0; index < 5000; ++index) text += index % 2 ? "只有曾经" : "风起云涌";
  // 5000 rounds of four characters are 20000 characters, at three UTF-8 bytes each.
  ASSERT_EQ(text.size(), 20000u * 3);
  EXPECT_EQ(extract_core_belief(text), "");
  EXPECT_EQ(extract_wound(text, "NORMAL"), "");
  EXPECT_EQ(extract_taboo(text), "");
  text += "才";
  // One end word at the very end makes the first 只有 match through all the text after it, so just
  // the 12 bytes of the opening 风起云涌 are missing from the result.
  EXPECT_EQ(extract_core_belief(text), text.substr(std::string("风起云涌").size()));
}

TEST(PsycheRecordTest, StoredAnchorsWinOverTheDescription) {
  // Empty strings, an empty array and an empty object all count as no stored anchor, so belief,
  // taboo and voice come from the description. The wound has a stored trigger and is taken from
  // there.
  ordered_json row = {{"id", "c1"},
                      {"name", "甲"},
                      {"description", "他坚信正义终将胜利，绝不背叛朋友。冷面沉默寡言。"},
                      {"mental_state", "NORMAL"},
                      {"verbal_tic", ""},
                      {"idle_behavior", "摸剑柄"},
                      {"core_belief", ""},
                      {"moral_taboos", ordered_json::array()},
                      {"voice_profile", ordered_json::object()},
                      {"active_wounds", {{{"trigger", "提到师父"}, {"effect", ""}}}}};
  auto record = psyche_record_from_row(row, "");
  EXPECT_EQ(record.core_belief, "坚信正义终将胜利");
  EXPECT_EQ(record.taboo, "绝不背叛朋友、绝不背叛朋友");
  EXPECT_EQ(record.voice_tag, "冷峻、惜字如金");
  EXPECT_EQ(record.wound, "提到师父");
  // With an effect present the wound becomes trigger→effect; with the empty one above it was the
  // trigger alone.
  row["active_wounds"][0]["effect"] = "沉默";
  row["core_belief"] = "  守诺  ";
  // Entries are trimmed, blank ones dropped, and the first four of the rest kept, so c and d fall
  // away.
  row["moral_taboos"] = {" 说谎 ", "", "杀生", "a", "b", "c", "d"};
  record = psyche_record_from_row(row, "导师");
  EXPECT_EQ(record.wound, "提到师父→沉默");
  EXPECT_EQ(record.core_belief, "守诺");
  EXPECT_EQ(record.taboo, "说谎、杀生、a、b");
  EXPECT_EQ(record.role, "导师");
  // The sketch draws on both the row and the record. The role 导师 is in the record but has no line
  // in this text.
  EXPECT_EQ(
      psyche_sketch(row, record),
      "[角色速写 - 甲]\n核心信念：守诺\n绝对禁忌：说谎、杀生、a、b\n语言指纹：冷峻、惜字如金\n"
      "旧伤/条件反射：提到师父→沉默\n待机小动作：摸剑柄");
}

TEST(PsycheSeedTest, SeedsOnlyEmptyAnchorsAndMergesInFixedOrder) {
  const ordered_json bare = {
      {"id", "c1"},
      {"name", "甲"},
      {"description", "他坚信正义终将胜利，绝不背叛朋友。冷面沉默寡言，曾被师兄背叛。"},
      {"core_belief", ""},
      {"core_motivation", ""},
      {"inner_lack", ""},
      {"moral_taboos", ordered_json::array()},
      {"voice_profile", ordered_json::object()},
      {"active_wounds", ordered_json::array()},
      {"mental_state", "NORMAL"}};
  const auto seed = build_psyche_seed(bare);
  EXPECT_EQ(seed["core_belief"], "坚信正义终将胜利");
  // The seed holds taboos as a list, where the record above joins them into one string.
  EXPECT_EQ(seed["moral_taboos"], ordered_json({"绝不背叛朋友", "绝不背叛朋友"}));
  EXPECT_EQ(seed["voice_profile"]["style"], "冷峻、惜字如金");
  EXPECT_EQ(seed["active_wounds"][0]["trigger"], "曾被师兄背叛");
  // An anchor the description says nothing about is left out of the seed, not stored as an empty
  // string.
  EXPECT_FALSE(seed.contains("core_motivation"));
  const auto merge = merge_psyche_seed(bare, seed);
  EXPECT_EQ(merge.applied_keys, (std::vector<std::string>{"core_belief", "moral_taboos",
                                                          "voice_profile", "active_wounds"}));
  EXPECT_EQ(merge.character["moral_taboos"], ordered_json({"绝不背叛朋友", "绝不背叛朋友"}));

  ordered_json believer = bare;
  believer["core_belief"] = "守诺";
  EXPECT_FALSE(build_psyche_seed(believer).contains("core_belief"));
  EXPECT_TRUE(build_psyche_seed(ordered_json{{"description", "   "}}).empty());

  // The same voice map as stored is no change.
  ordered_json voiced = bare;
  voiced["voice_profile"] = {{"style", "冷峻"}};
  // The seed's style is trimmed before it is compared, so " 冷峻 " equals the stored 冷峻 and no key
  // is reported.
  EXPECT_TRUE(
      merge_psyche_seed(voiced, {{"voice_profile", {{"style", " 冷峻 "}}}}).applied_keys.empty());
  // A blank state and chapter "0" are treated as no value. The tic is applied, and stored trimmed.
  const auto states = merge_psyche_seed(
      bare, {{"mental_state", "  "}, {"reveal_chapter", "0"}, {"verbal_tic", " 嗯 "}});
  EXPECT_EQ(states.applied_keys, std::vector<std::string>{"verbal_tic"});
  EXPECT_EQ(states.character["verbal_tic"], "嗯");
  // A chapter given as text is stored as a number.
  EXPECT_EQ(merge_psyche_seed(bare, {{"reveal_chapter", "3"}}).character["reveal_chapter"], 3);
}

TEST(PsycheSeedTest, GapsModeSkipsOnlyCompleteCharacters) {
  // verbal_tic is empty on purpose: a filled idle_behavior is enough for the habit part. Emptying
  // that one too, as no_habit does below, makes a gap.
  ordered_json complete = {{"core_motivation", "复仇"}, {"inner_lack", "信任"},
                           {"core_belief", "守诺"},     {"voice_profile", {{"style", "冷峻"}}},
                           {"verbal_tic", ""},          {"idle_behavior", "摸剑"},
                           {"moral_taboos", {"说谎"}},  {"active_wounds", {{{"trigger", "火"}}}}};
  EXPECT_FALSE(needs_psyche_fill(complete));
  const char* kGaps[] = {"core_motivation", "inner_lack", "core_belief"};
  for (const char* key : kGaps) {
    ordered_json gap = complete;
    // Spaces alone count as empty, and so does a taboo list whose one entry is blank.
    gap[key] = "  ";
    EXPECT_TRUE(needs_psyche_fill(gap)) << key;
  }
  ordered_json no_habit = complete;
  no_habit["idle_behavior"] = "";
  EXPECT_TRUE(needs_psyche_fill(no_habit));
  ordered_json blank_taboo = complete;
  blank_taboo["moral_taboos"] = {" "};
  EXPECT_TRUE(needs_psyche_fill(blank_taboo));
  ordered_json no_wound = complete;
  no_wound["active_wounds"] = ordered_json::array();
  EXPECT_TRUE(needs_psyche_fill(no_wound));
}

}  // namespace
}  // namespace vellumor::application::psyche
