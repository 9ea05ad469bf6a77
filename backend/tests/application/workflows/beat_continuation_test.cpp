// The prior-draft window, the tail anchor, speakers and core events of
// beat-by-beat writing.

#include <gtest/gtest.h>

#include <string>

#include "application/workflows/beat_continuation.h"
#include "common/text/code_points.h"

namespace vellumor::application::workflows {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(BeatContinuationTest, WindowShowsTheWholeTextUpTo14000AndARecapBeyond) {
  const std::string exact = repeat("字", 14000);
  EXPECT_EQ(format_prior_draft_for_prompt("  " + exact + "\n"), exact);
  EXPECT_EQ(format_prior_draft_for_prompt("   "), "");

  // One paragraph of 14001 characters: the older 11001 become "…" and their
  // last 500, so 11001 − 501 are omitted.
  const std::string window = format_prior_draft_for_prompt(repeat("字", 14001));
  EXPECT_EQ(window.rfind("【📖 本章前段回溯（结构化摘要，10500字→501字）】\n…", 0), 0u)
      << text::head(window, 60);
  const std::string recent_heading = "\n\n【📝 本章近期正文（全文保留，从此处精确衔接）】\n";
  const auto at = window.find(recent_heading);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text::code_point_length(window.substr(at + recent_heading.size())), 3000u);
}

TEST(BeatContinuationTest, RecapOfManyParagraphsKeepsItsFirstAndLastLineWhenLong) {
  // Twelve paragraphs, each one eventful sentence of 60 characters, and the
  // older part of the long last paragraph: lines of about 66 characters,
  // more than 500 in all.
  std::string older;
  for (int i = 0; i < 12; ++i) older += "他决定" + repeat("走", 57) + "。\n\n";
  const std::string text = older + repeat("后", 14001);
  const std::string window = format_prior_draft_for_prompt(text);
  EXPECT_NE(window.find("[段1] "), std::string::npos);
  EXPECT_NE(window.find("\n…\n[段13] "), std::string::npos) << text::head(window, 400);
  EXPECT_EQ(window.find("[段2] "), std::string::npos);
}

TEST(BeatContinuationTest, CoreEventsAndSpeakers) {
  const struct {
    const char* paragraph;
    const char* event;
  } kEvents[] = {
      {"走。", "走"},
      {"", ""},
      // The first scores highest (decision and action); the last carries an
      // event of its own, so both stand joined by "；".
      {"他决定转身离开。天色很暗。门外传来脚步，她终于明白了",
       "他决定转身离开；门外传来脚步，她终于明白了"},
  };
  for (const auto& c : kEvents) EXPECT_EQ(extract_core_event(c.paragraph), c.event) << c.paragraph;

  const struct {
    const char* paragraph;
    const char* speakers;
  } kSpeakers[] = {
      {"掌柜说：“走吧。”", "掌柜"},
      {"“快走。”老李低声道。", "老李"},
      {"风很大。", ""},
      // The verb pattern takes the shortest run 「林舟」, the colon pattern the
      // whole run before the colon, less its verb.
      {"林舟笑道：“来了。”", "林舟、林舟笑"},
      {"沈青：「走。」", "沈青"},
      // A blank between the name and the verb breaks the run.
      {"“谁？”沈青 回答。", ""},
      // At most six ideographs before the verb, found at any start.
      {"七个字的一个名字说了话。", "字的一个名字"},
      // Each speaker once, at most three, in the order of the three patterns.
      {"甲乙说了。丙丁道：“好。”戊己问：“何时？”庚辛喊道：“此刻！”甲乙说完。", "甲乙、丙丁、戊己"},
      {"“走吧。”老李沉声道。王五冷声说：“不。”", "老李、王五"},
  };
  for (const auto& c : kSpeakers)
    EXPECT_EQ(extract_paragraph_participants(c.paragraph), c.speakers) << c.paragraph;
}

TEST(BeatContinuationTest, TailStatesAndMoods) {
  const struct {
    const char* text;
    const char* state;
    const char* mood;
  } kCases[] = {
      {"他看着她说：“你来了。”", "对话中", "日常"},
      {"门后的影子一动不动……", "悬念中", "日常"},
      {"他转身走了", "动作中", "日常"},
      {"片刻之后，雨停了。", "场景转换", "日常"},
      {"雨一直下到天亮。", "叙述中", "日常"},
      {"他很紧张，却笑了一下。", "叙述中", "紧张"},
  };
  for (const auto& c : kCases) {
    const BeatTailAnchor anchor = extract_beat_tail_anchor(c.text);
    EXPECT_EQ(anchor.tail_state, c.state) << c.text;
    EXPECT_EQ(anchor.mood_tone, c.mood) << c.text;
  }
  // The last moment keeps the last 150 characters, with no ellipsis.
  const BeatTailAnchor long_tail = extract_beat_tail_anchor(repeat("长", 200) + "。");
  EXPECT_EQ(long_tail.last_moment, repeat("长", 150));
}

TEST(BeatContinuationTest, TransitionDirectiveOfABlankTextIsTheShortForm) {
  const BeatTailAnchor blank = extract_beat_tail_anchor("  \n ");
  EXPECT_TRUE(blank.tail_state.empty() && blank.mood_tone.empty() && blank.last_moment.empty());
  EXPECT_EQ(build_beat_transition_directive(blank, 1, 5),
            "【节拍过渡（第2/5节拍）】\n- 从上一节拍的结尾自然过渡\n- 保持叙事流畅");

  const std::string full =
      build_beat_transition_directive(extract_beat_tail_anchor("他转身走了"), 2, 5, "下一段写追逐");
  EXPECT_EQ(
      full.rfind("【🔗 节拍过渡参考（第3/5节拍）】\n上一节拍停在一个动作进行中。你可以：\n  - ", 0),
      0u)
      << full;
  EXPECT_NE(
      full.find(
          "\n情绪参考：日常节奏。\n📍 上一节拍最后画面：……他转身走了\n📋 本节拍方向：下一段写追逐"),
      std::string::npos)
      << full;
}

}  // namespace
}  // namespace vellumor::application::workflows
