/*
 * Checks the prompt blocks that RuleParser assembles from fixed laws, replacement rules, the
 * allow-list and character state. build_full_anti_ai_block returns the habits text, the protocol
 * containing it, the state lock and the allow-list block together. The scene type decides whether
 * the protocol ends with an allow-list. Tests change the managers behind the parser between calls,
 * and its output must follow them.
 */
#include "application/chapter_craft/rules/rule_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/allowlist.h"
#include "application/chapter_craft/rules/character_state_vector_manager.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft::rules {
namespace {

bool parser_has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Counts without overlap by resuming after each hit. piece must not be empty, or the search would
// stay on one spot.
std::size_t parser_occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

// A parser over managers of its own, so tests never see each other's rules.
struct ParserFixture {
  // Member order matters: the parser is built from both managers, so they must be declared, and
  // thus constructed, before it. They are also destroyed after it.
  AllowlistManager allowlist;
  CharacterStateVectorManager vectors;
  RuleParser parser{allowlist, vectors};
};

TEST(RuleParserTest, TheAllocatorsCallCarriesLawsAndReplacementsWithoutHabitsOrAllowList) {
  ParserFixture fixture;
  // The empty habits text and the type "default" each leave out one part, which the two negative
  // checks below confirm.
  const std::string block = fixture.parser.build_behavior_protocol_block("", "default");
  EXPECT_TRUE(text::starts_with(block,
                                "━━━ 核心协议（P1-P5 · 不可违反）━━━\n\nP1. "
                                "信息密度法则（写章硬指标，与保存后自动质检同源心智）\n"));
  for (const char* law : {"\nP2. 感官优先法则\n", "\nP3. 角色差异化法则\n",
                          "\nP4. 节奏与段落法则\n", "\nP5. 衔接法则\n"}) {
    SCOPED_TRACE(law);
    EXPECT_TRUE(parser_has(block, law));
  }
  EXPECT_TRUE(
      parser_has(block, "\n  反应方式 = 角色背景 × 当前身体状态 × 与事件的利益关系。\n\nP4."));
  EXPECT_TRUE(parser_has(block,
                         "\n  禁止用时间词（后来/之后/转眼间）开头省略过渡。\n\n━━━ "
                         "替换策略（检测到B类模式时执行）━━━\n\nR1. 场景：角色情绪波动时\n"));
  EXPECT_FALSE(parser_has(block, "每个角色有专属紧张习惯"));
  EXPECT_FALSE(parser_has(block, "场景化豁免白名单"));
  for (int number = 1; number <= 8; ++number)
    EXPECT_EQ(parser_occurrences(block, "R" + std::to_string(number) + ". 场景："), 1u);
  EXPECT_TRUE(text::ends_with(
      block,
      "    动作：反应必须贴着角色本人来写——会用刀的人先摸刀，读书人先考虑逃跑，嘴硬的人说反话\n"
      "    反例：'所有人都震惊地看着他'\n"
      "    建议：'赵四的手下意识摸向腰间。小六往后退了半步。只有老陈没动，但他把茶杯放下了。'\n"));
  // Every law's content line is indented by two blanks.
  for (const auto& line : text::split(block.substr(0, block.find("━━━ 替换策略")), "\n")) {
    // Blank lines, headings and the P titles are not content. Testing for an empty line first
    // ensures that line[0] is a real character.
    if (line.empty() || text::starts_with(line, "━━━") || (line[0] == 'P' && line[2] == '.'))
      continue;
    SCOPED_TRACE(line);
    // The check on the third byte rejects deeper indents, so exactly two blanks pass.
    EXPECT_TRUE(text::starts_with(line, "  ") && line[2] != ' ');
  }
}

TEST(RuleParserTest, FullBlockFallsBackToBackgroundAndKeepsAnUnknownSceneTypesRawName) {
  ParserFixture fixture;
  // 林羽 gets a vector without a primary habit and 无名 gets none, so neither has a habit to name and
  // the fallback applies.
  fixture.vectors.get_or_create("", "林羽");
  const AntiAIBlocks blocks =
      fixture.parser.build_full_anti_ai_block("", {"林羽", "无名"}, "battle2");
  EXPECT_EQ(blocks.nervous_habits, "由角色背景决定");
  EXPECT_TRUE(parser_has(blocks.behavior_protocol,
                         "\n  反应方式 = 角色背景 × 当前身体状态 × 与事件的利益关系。\n"
                         "  每个角色有专属紧张习惯：由角色背景决定\n\nP4."));
  // Not "default", so the block ends with the allow-list of the raw type,
  // whose rules are those of "default".
  const std::string expected_tail =
      "\n\n\n━━━ 场景化豁免白名单 ━━━\n\n当前场景类型：battle2\n\n"
      "以下模式在本场景中被豁免（可以正常使用）：\n无（当前场景下所有AI味模式均被禁止）\n";
  EXPECT_TRUE(parser_has(blocks.behavior_protocol, expected_tail));
  EXPECT_TRUE(text::ends_with(blocks.behavior_protocol, "同一模式每1000字最多出现0.0次。"));
  EXPECT_TRUE(text::starts_with(blocks.character_state_lock, "━━━ 角色状态锁：林羽 ━━━"));
  // The separate block must equal what the manager gives for the raw type, so the name battle2 has
  // to survive the parser.
  EXPECT_EQ(blocks.allowlist_block, fixture.allowlist.generate_allowlist_block("battle2"));
  // The allow-list block is built for "default" too.
  EXPECT_TRUE(parser_has(fixture.parser.build_full_anti_ai_block("", {}, "default").allowlist_block,
                         "当前场景类型：默认"));
}

TEST(RuleParserTest, HabitsNameEachCharacterOfTheNovelAsked) {
  ParserFixture fixture;
  fixture.vectors.update_from_bible("n1", "林羽", {{"nervous_habit", {{"primary", "摸耳垂"}}}});
  fixture.vectors.update_from_bible("n1", "苏晚", {{"nervous_habit", {{"primary", "咬笔帽"}}}});
  // The order follows the names asked for, not the updates. The second check uses a novel without
  // vectors, where the habits of n1 must not appear.
  EXPECT_EQ(fixture.parser.build_nervous_habits_text("n1", {"苏晚", "林羽"}),
            "苏晚：咬笔帽；林羽：摸耳垂");
  EXPECT_EQ(fixture.parser.build_nervous_habits_text("n2", {"苏晚", "林羽"}), "由角色背景决定");
}

TEST(RuleParserTest, ACachedSceneBlockFollowsANewRule) {
  ParserFixture fixture;
  // This first call gives the parser the chance to cache the battle block; without it a stale
  // result could not show.
  const std::string before = fixture.parser.build_behavior_protocol_block("", "battle");
  EXPECT_TRUE(parser_has(before, "当前场景类型：战斗"));
  fixture.allowlist.add_custom_rule({"battle", {"比喻"}, {}, 0.75, "只许比喻"});
  const std::string after = fixture.parser.build_behavior_protocol_block("", "battle");
  EXPECT_TRUE(parser_has(after, "分类豁免：比喻\n密度限制：每千字最多0.75次"));
  // The custom rule takes the scene over instead of adding to it, so 血液沸腾 may not be listed.
  EXPECT_FALSE(parser_has(after, "血液沸腾"));
}

TEST(RuleParserTest, PositiveFramingBlockListsEveryRuleWithItsTwoExamples) {
  ParserFixture fixture;
  const std::string block = fixture.parser.build_positive_framing_block();
  EXPECT_TRUE(text::starts_with(block,
                                "【行为协议 — "
                                "当你遇到以下场景时，必须执行对应动作】\n\n场景：角色情绪波动时\n动"
                                "作：必须通过以下方式之一映射："));
  EXPECT_TRUE(parser_has(block, "\n  反例：'他感到非常愤怒'\n  建议："));
  // Eight matches R1 to R8 in the protocol block. The first 场景 counts too, since a blank line
  // comes before it.
  EXPECT_EQ(parser_occurrences(block, "\n场景："), 8u);
  // A rule with fewer than two examples renders none.
  const std::string single =
      fixture.parser.build_positive_framing_block({{"x", "某场景", "某动作", {"反例：一"}}});
  // One example was given, so even that one is left out and the text ends after the action line.
  EXPECT_EQ(single,
            "【行为协议 — 当你遇到以下场景时，必须执行对应动作】\n\n场景：某场景\n动作：某动作\n");
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::rules
