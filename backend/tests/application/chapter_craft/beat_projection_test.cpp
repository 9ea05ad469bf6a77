// Runtime beats from a plan, their cards and snapshot maps, the focus and
// function rules and the author's outline segments.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/services/beat_card_renderer.h"
#include "application/chapter_craft/services/beat_focus.h"
#include "application/chapter_craft/services/beat_projection.h"
#include "application/chapter_craft/services/user_outline_segments.h"
#include "common/text/code_points.h"
#include "domain/beats/beat_sheet.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// Gives each weight an atom with the id b1, b2 and so on and a non-blank intent. The intent
// matters, because an atom with a blank one yields no beat.
ChapterExecutionPlan weighted_plan(const std::vector<double>& weights, int target = 2500) {
  std::vector<PlanAtomSpec> atoms;
  for (std::size_t index = 0; index < weights.size(); ++index) {
    atoms.emplace_back("b" + std::to_string(index + 1), "第" + std::to_string(index + 1) + "拍",
                       weights[index]);
  }
  return ChapterExecutionPlan(PlanningEnvelope(std::nullopt, std::nullopt, target),
                              std::move(atoms));
}

std::vector<int> projected_targets(const std::vector<double>& weights) {
  BeatProjectionOptions options;
  options.target_chapter_words = 2500;
  std::vector<int> targets;
  for (const auto& beat : beats_from_execution_plan(weighted_plan(weights), options))
    targets.push_back(beat.target_words);
  return targets;
}

TEST(BeatProjectionTest, TargetsShareTheChapterByWeight) {
  // Each beat gets weight / sum of weights * target: 1/4 and 3/4 of 2500 are 625 and 1875.
  EXPECT_EQ(projected_targets({1, 3}), (std::vector<int>{625, 1875}));
  // 2500/3 is cut to 833, and the leftover word is not handed out, so the targets add up to 2499.
  EXPECT_EQ(projected_targets({1, 1, 1}), (std::vector<int>{833, 833, 833}));
  // The share of 0.01 is about 0.12 words and is lifted to 1. The others come to about 1249.94 and
  // are cut to 1249, so shares are truncated, not rounded.
  EXPECT_EQ(projected_targets({0.01, 100, 100}), (std::vector<int>{1, 1249, 1249}));
}

TEST(BeatProjectionTest, ExtensionsFillTheContractAndRulesFillTheGaps) {
  std::vector<PlanAtomSpec> atoms;
  // This atom mixes well-formed and odd extensions. A lone text serves as a list of one, blanks in
  // a list are dropped and 7 becomes "7", while an array where a text is expected leaves pov
  // empty.
  atoms.emplace_back("b1", "  黑衣人突袭渡口，林羽被逼入江中。随后他抓住船舷  ", 1.0, std::nullopt,
                     Json{{"location_refs", Json::array({"loc-dock", "loc-river"})},
                          {"cast_refs", "  林羽  "},
                          {"type", "action"},
                          {"transition_from_prev", "  雨声压过脚步  "},
                          {"must_include", Json::array({" 船舷 ", "", 7})},
                          {"pov", Json::array()},
                          {"required_delta", "林羽落水"}});
  // The blank intent produces no beat, which is why two beats come from three atoms and b3 is
  // found at index 1.
  atoms.emplace_back("b2", "  ", 1.0);
  atoms.emplace_back("b3", "回忆师门往事", 1.0, std::nullopt,
                     Json{{"focus", " "},
                          {"function", "aftermath"},
                          {"location_id", "loc-room"},
                          {"active_action", "他攥紧旧玉佩"}});
  BeatProjectionOptions options;
  options.target_chapter_words = 3000;
  // Called with the focus and word target already worked out for the beat, as the hint
  // "action:1000" shows.
  options.build_expansion_hints = [](const std::string& focus, int words) {
    return std::vector<std::string>{focus + ":" + std::to_string(words)};
  };
  const auto beats = beats_from_execution_plan(
      ChapterExecutionPlan(PlanningEnvelope(), std::move(atoms), Json::object(),
                           Json{{"mode", "llm_outline_decompose"}}),
      options);
  ASSERT_EQ(beats.size(), 2u);
  const Beat& first = beats[0];
  EXPECT_EQ(first.target_words, 1000);  // the blank atom's weight stays in the sum
  EXPECT_EQ(first.focus, "action");
  EXPECT_EQ(first.function, "pressure");
  // There is no location_id in the extensions, so the first of the location_refs is used. The
  // third atom names its location directly.
  EXPECT_EQ(first.location_id, "loc-dock");
  EXPECT_EQ(first.cast_refs, std::vector<std::string>{"林羽"});
  EXPECT_EQ(first.must_include, (std::vector<std::string>{"船舷", "7"}));
  EXPECT_EQ(first.pov, "");
  EXPECT_EQ(first.transition_from_prev, "雨声压过脚步");
  // No visible action was given, so one is built from the summary of the intent, which ends at its
  // first full stop. The description keeps the whole trimmed intent.
  EXPECT_EQ(first.visible_action, "用可见动作、对白或选择落实：黑衣人突袭渡口，林羽被逼入江中。");
  EXPECT_EQ(first.delta, "林羽落水");
  EXPECT_EQ(first.description, "黑衣人突袭渡口，林羽被逼入江中。随后他抓住船舷");
  EXPECT_EQ(first.expansion_hints, std::vector<std::string>{"action:1000"});
  EXPECT_EQ(first.emotion_beat_card, nullptr);
  const Beat& third = beats[1];
  EXPECT_EQ(third.focus, "emotion");  // inferred: the focus is blank
  EXPECT_EQ(third.function, "aftermath");
  EXPECT_EQ(third.location_id, "loc-room");
  EXPECT_EQ(third.visible_action, "他攥紧旧玉佩");
  // Without a required_delta the change is phrased from the intent, whereas the first beat took
  // its "林羽落水" from the extension.
  EXPECT_EQ(third.delta, "本拍结束时，局势须因「回忆师门往事」出现可感变化");
}

TEST(BeatProjectionTest, SummaryCutsAtTheFirstSeparatorInListOrder) {
  const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
  const std::string sixty = twenty + twenty + twenty;
  struct Case {
    const char* name;
    std::string intent;
    std::string summary;
  };
  // In the second case the full stop at index 2 lies below the minimum of 8, and the cut comes
  // after the exclamation mark at index 9, not at the later full stop at 14. With no usable
  // separator the first 48 characters are kept; in the comma case two of those are commas, which
  // go before the ellipsis, leaving 46.
  const Case cases[] = {
      {"first mark at 20", twenty + "。后文", twenty + "。"},
      {"early mark skipped for a later separator", "短句。一二三四五六！后面还有。句子",
       "短句。一二三四五六！"},
      {"no separator at 8 or later", "短。" + sixty, text::head("短。" + sixty, 48) + "…"},
      {"trailing commas dropped before the ellipsis", text::head(sixty, 46) + "，，，，" + twenty,
       text::head(sixty, 46) + "…"},
      {"blank", "  ", ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(beat_intent_summary(test_case.intent), test_case.summary);
  }
}

TEST(BeatProjectionTest, CardRendersNineLinesAndMinimalCardsFollowTheRule) {
  EmotionBeatCard card = make_minimal_card(
      "  林羽在渡口等船，雨越下越大，黑衣人自雾中现身，二人对峙片刻。之后  ", "sensory", 700);
  // Emptied to show that the renderer still prints the label of a blank field, which keeps the
  // card at one heading and eight labelled lines.
  card.hook_delta = "";
  // The goal is the trimmed first sentence without its full stop, and the visible action quotes it
  // again.
  EXPECT_EQ(card.goal, "林羽在渡口等船，雨越下越大，黑衣人自雾中现身，二人对峙片刻");
  EXPECT_EQ(card.function, "sensory");
  EXPECT_EQ(card.target_words, 700);
  EXPECT_EQ(BeatCardPromptRenderer::render(card),
            "━━━ "
            "节点卡\n目标：林羽在渡口等船，雨越下越大，黑衣人自雾中现身，二人对峙片刻\n阻碍：待写作"
            "过程中具体化\n"
            "必须写出的行为：主角通过可见行为推进「林羽在渡口等船，雨越下越大，黑衣人自雾中现身，二"
            "人对峙片刻」\n"
            "局面变化：本拍结束时，情节/关系/"
            "信息差至少一项发生改变\n情绪缺口：读者此刻期待看到局势出现转变\n"
            "悬钩推进：\n感官锚点：写一处与当前处境绑定的具体感官细节\n本拍禁止写成：禁止连续两段没"
            "有动作、对话、决定之一");
  EXPECT_EQ(make_minimal_card("", "action", 600).goal, "推进本拍剧情");
  // A fourth argument replaces the default text for what the beat must not become.
  EXPECT_EQ(make_minimal_card("夜雨。", "action", 600, "禁止说教").forbidden_drift, "禁止说教");
  EXPECT_EQ(make_minimal_card("夜雨。", "action", 600).goal, "夜雨");
  EXPECT_EQ(EmotionBeatCard{}.function, "action");
  EXPECT_EQ(EmotionBeatCard{}.target_words, 600);
  // A null card is rendered like an empty one, with the heading and all labels, so a caller need
  // not test the pointer first.
  EXPECT_EQ(BeatCardPromptRenderer::render(EmotionBeatCardPtr()),
            "━━━ "
            "节点卡\n目标：\n阻碍：\n必须写出的行为：\n局面变化：\n情绪缺口：\n悬钩推进：\n感官锚点"
            "：\n本拍禁止写成：");
}

TEST(BeatProjectionTest, FocusFunctionAndHintRules) {
  // The outline names both a duel and a memory, and the action reading takes precedence.
  EXPECT_EQ(infer_focus_from_outline("对决之后陷入回忆"), "action");
  EXPECT_EQ(infer_focus_from_outline("两人谈判"), "dialogue");
  EXPECT_EQ(infer_focus_from_outline("发现真相"), "suspense");
  EXPECT_EQ(infer_focus_from_outline("雨夜"), "sensory");
  // Words in the outline decide before the focus does: a victory gives "payoff" even though a
  // flight follows. With no telling word the focus itself becomes the function, and an empty focus
  // gives "setup".
  EXPECT_EQ(default_beat_function("击败敌人后逃离", "action"), "payoff");
  EXPECT_EQ(default_beat_function("赶往城门", "action"), "transition");
  EXPECT_EQ(default_beat_function("雨夜", ""), "setup");
  EXPECT_EQ(default_beat_function("雨夜", "sensory"), "sensory");
  const ExpansionHintTable hints = {{"action", {"一", "二", "三", "四", "五"}}};
  // The table holds five hints, so the sizes show the limits by word target: four at 1000, three
  // at 999 and two at 599. A focus missing from the table, or no table at all, gives none.
  EXPECT_EQ(generate_expansion_hints("action", 1000, &hints).size(), 4u);
  EXPECT_EQ(generate_expansion_hints("action", 999, &hints).size(), 3u);
  EXPECT_EQ(generate_expansion_hints("action", 599, &hints).size(), 2u);
  EXPECT_TRUE(generate_expansion_hints("emotion", 1000, &hints).empty());
  EXPECT_TRUE(generate_expansion_hints("action", 1000).empty());
}

TEST(BeatProjectionTest, SnapshotMapsAreTheSharedStateForm) {
  BeatProjectionOptions options;
  auto beats = beats_from_execution_plan(weighted_plan({1, 2}), options);
  // Just the first beat gets a card, so the comparison covers a beat with a card and one without.
  beats[0].emotion_beat_card =
      std::make_shared<EmotionBeatCard>(make_minimal_card("开场", "action", 600));
  EXPECT_EQ(planned_micro_beats_from_beats(beats), serialize_beats_for_shared_state(beats));
  const Json snapshot = planned_micro_beats_from_beats(beats);
  EXPECT_EQ(snapshot[0]["beat_cards"][0].size(), 8u);  // the card's eight texts only
  EXPECT_FALSE(snapshot[0]["beat_cards"][0].contains("function"));
}

TEST(BeatProjectionTest, BeatSheetBecomesPlannerInput) {
  EXPECT_EQ(beat_sheet_to_plan_json(nullptr), std::nullopt);
  // The first scene has no tone and no transition. Both must appear in the plan as null keys and
  // not be left out, so the planner input keeps the same shape for each scene.
  domain::BeatSheet sheet(
      "bs-1", "ch-1",
      {domain::Scene("渡口", "相遇", "林羽", "渡口", std::nullopt, 800, 0),
       domain::Scene("江面", "追逐", "林羽", std::nullopt, "紧张", 1, 1, "雨声")});
  const auto plan_json = beat_sheet_to_plan_json(&sheet);
  ASSERT_TRUE(plan_json.has_value());
  // ordered_json compares objects entry by entry, so the order of the keys is checked along with
  // their values.
  EXPECT_EQ((*plan_json)["scenes"][0], (Json{{"title", "渡口"},
                                             {"goal", "相遇"},
                                             {"estimated_words", 800},
                                             {"pov_character", "林羽"},
                                             {"location", "渡口"},
                                             {"tone", nullptr},
                                             {"transition_from_prev", nullptr}}));
  EXPECT_EQ((*plan_json)["scenes"][1]["transition_from_prev"], "雨声");
}

TEST(BeatProjectionTest, UserOutlineSegments) {
  EXPECT_TRUE(segment_user_outline(" ").empty());
  EXPECT_EQ(segment_user_outline("1. 渡口\n2. 江面"),
            (std::vector<std::string>{"1. 渡口", "2. 江面"}));
  // The two sentences longer than 8 characters are kept with their marks, and the short "短句。" is
  // dropped. One short text without any split, as below, comes back whole.
  EXPECT_EQ(segment_user_outline("林羽在渡口等了很久很久。黑衣人从雾里慢慢走出来！短句。"),
            (std::vector<std::string>{"林羽在渡口等了很久很久。", "黑衣人从雾里慢慢走出来！"}));
  EXPECT_EQ(segment_user_outline("短短的大纲"), std::vector<std::string>{"短短的大纲"});
  // Fewer than two sentences longer than 8 characters: chunks that end after
  // a sentence mark near their nominal end.
  std::string long_text;
  // Builds 301 characters ending in one mark and then 150 sentences of two characters, 601 in all.
  // Just one sentence is longer than 8, so splitting by sentence does not apply and the text is
  // cut into chunks.
  for (int i = 0; i < 300; ++i) long_text += "雨";
  long_text += "。";
  for (int i = 0; i < 150; ++i) long_text += "江。";
  const auto chunks = segment_user_outline(long_text);
  ASSERT_EQ(chunks.size(), 2u);
  // The first chunk runs to 301 so that it closes with the full stop after the long run, and the
  // second takes the other 300. Lengths are counted in code points, as each of these characters
  // takes three bytes.
  EXPECT_EQ(text::code_point_length(chunks[0]), 301u);
  EXPECT_EQ(text::code_point_length(chunks[1]), 300u);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
