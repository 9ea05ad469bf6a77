// The slot providers as pure functions: storylines, recent chapters, the
// editor's note, key props, and the story slots' formats.

#include "application/chapter_craft/services/context/sources/slot_providers.h"

#include <gtest/gtest.h>

#include "application/chapter_craft/services/context/sources/story_slots.h"
#include "common/text/code_points.h"
#include "domain/bible/triple.h"
#include "domain/chapter/chapter.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/ports/vector_store.h"
#include "domain/storyline/confluence_point.h"
#include "domain/storyline/storyline.h"
#include "infrastructure/persistence/repositories/context_source_reads.h"

namespace vellumor::application::chapter_craft {
namespace {

// Repeats a whole UTF-8 character, which std::string(n, c) cannot do because it repeats a single
// byte. One unit such as 字 counts as one code point, so times is also the length in characters.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

domain::Chapter chapter(int number, const std::string& content) {
  domain::Chapter made("ch" + std::to_string(number), domain::NovelId("n1"), number,
                       "第" + std::to_string(number) + "回", content);
  return made;
}

// An active line over chapters 1 to 50, so the chapter 10 used in the test lies inside it. Only
// id, role and weight vary.
domain::Storyline storyline(const std::string& id, domain::StorylineRole role, double weight) {
  domain::Storyline line(id, domain::NovelId("n1"), domain::StorylineType::kMystery,
                         domain::StorylineStatus::kActive, 1, 50);
  line.name = "线" + id;
  line.role = role;
  line.chapter_weight = weight;
  return line;
}

// Joins the source line to main at the target chapter. The hint, the summary and the taboo are
// fixed, so the expected text shows which of them a given distance brings out.
domain::ConfluencePoint confluence(const std::string& source, int target,
                                   const std::string& merge_type) {
  domain::ConfluencePoint point("p-" + source + std::to_string(target), "n1", source, "main",
                                target, merge_type, "两线相遇", "灯下有影", {"不得提前相认"});
  return point;
}

TEST(StorylineSlotTest, ActiveWeightAndDistanceDecideTheBlock) {
  // At chapter 10 a target of 13 is 3 ahead, and the dark line shows its hint and taboo but not
  // what the meeting holds. At 12 or 10 it is 2 or 0 ahead, and the countdown names the meeting
  // instead.
  const auto dark = storyline("d1", domain::StorylineRole::kDark, 0.5);
  struct Case {
    const char* name;
    int target;
    const char* expected;
  } cases[] = {
      {"reveal 3 ahead hides the line", 13,
       "● [暗线 ◎ 第13章揭露] 「线d1」\n  灯下有影\n  禁忌：不得提前相认"},
      {"reveal 2 ahead shows the ordinary block", 12,
       "● [暗线] 「线d1」 ↘ 第12章汇线\n  距汇流仅 2 章！汇流内容：两线相遇"},
      {"confluence in this chapter", 10,
       "● [暗线] 「线d1」 ↘ 第10章汇线\n  距汇流仅 0 章！汇流内容：两线相遇"},
  };
  for (const auto& item : cases) {
    const std::string block =
        format_storyline_context_block(dark, {confluence("d1", item.target, "reveal")}, 10);
    EXPECT_EQ(block, std::string("\n") + item.expected) << item.name;
  }
  // Six chapters ahead, a supporting line gets the milder forecast in place of the countdown.
  const std::string far = format_storyline_context_block(
      storyline("s1", domain::StorylineRole::kSub, 1.0), {confluence("s1", 16, "absorb")}, 10);
  EXPECT_EQ(far, "\n● [支线] 「线s1」 ↘ 第16章汇主线\n  距汇流 6 章，预期：两线相遇…");
}

TEST(RecentChaptersTest, PreviousChapterIsWholeUpTo2300Characters) {
  const std::string whole = repeat("字", 2300);
  EXPECT_EQ(excerpt_immediate_previous_chapter(whole), "【章末节选，供本章开头承接】\n" + whole);
  // 1 + 2299 + 1 = 2301 characters, one over the limit, with distinct first and last characters to
  // mark the ends.
  const std::string longer = "首" + repeat("字", 2299) + "尾";
  const std::string cut = excerpt_immediate_previous_chapter(longer);
  EXPECT_EQ(cut.rfind("【章首略览】\n首", 0), 0u);
  EXPECT_NE(cut.find("……\n【章末节选，供本章开头承接】\n"), std::string::npos);
  // The content has no line breaks, so the last one in the result belongs to the heading, and what
  // follows is the tail alone: 2000 characters.
  EXPECT_EQ(text::code_point_length(cut.substr(cut.rfind('\n') + 1)), 2000u);
}

TEST(RecentChaptersTest, WindowShowsEachChapterByItsDistance) {
  EXPECT_EQ(build_recent_chapters_context({}, 1), "【最近章节】");
  EXPECT_EQ(build_recent_chapters_context({chapter(1, "雨夜。")}, 2),
            "【最近章节】\n\n第 1 章：第1回\n【章末节选，供本章开头承接】\n雨夜。");
  std::vector<domain::Chapter> book;
  // Seven chapters of 600 characters, read from chapter 8. Chapter 2 is 6 back and left out;
  // chapter 3, 5 back, is previewed with its first 500 characters; chapter 6, 2 back, still fits
  // whole.
  for (int n = 1; n <= 7; ++n) book.push_back(chapter(n, repeat("文", 600)));
  const std::string text = build_recent_chapters_context(book, 8);
  EXPECT_EQ(text.find("第 2 章"), std::string::npos);
  EXPECT_NE(text.find("第 3 章：第3回\n【章首预览】\n" + repeat("文", 500) + "..."),
            std::string::npos);
  EXPECT_NE(text.find("第 6 章：第6回\n【章末节选，供跨章一致性参考】\n" + repeat("文", 600)),
            std::string::npos);
}

TEST(ContextBriefTest, PartsAppearOnlyWhenFilled) {
  ContextBriefSources sources;
  sources.generation_hint = [] { return std::string("  多写对话 "); };
  bool bridge_asked = false;
  // The flag records whether the bridge is asked for at all. Chapter 1 has no chapter before it,
  // so it must stay false there.
  sources.bridge = [&]() -> std::optional<ChapterBridgeHint> {
    bridge_asked = true;
    // Blank fields are left out of the sentence: only the suspense and the place appear.
    return ChapterBridgeHint{"门外有人", "", "渡口", ""};
  };
  sources.debt_due = [] {
    // Only the two bulleted lines count. Their marks and spaces are stripped, and the heading and
    // the closing line are dropped.
    return std::string("【叙事债务到期提醒（MUST_RESOLVE）】\n  - 还剑。\n  • 寻母 \n说明");
  };
  EXPECT_EQ(build_context_brief(1, sources),
            "【编辑手记】\n【作者指令】多写对话\n叙事备忘：还剑。；寻母。如果合适可以推进，不必强求"
            "回收。");
  EXPECT_FALSE(bridge_asked);
  EXPECT_NE(build_context_brief(2, sources)
                .find("衔接：上一章留了悬念：门外有人；场景：渡口。你可以自然接续"),
            std::string::npos);
  // With no source set, not even the heading is written.
  EXPECT_EQ(build_context_brief(2, ContextBriefSources{}), "");
}

TEST(KeyPropsTest, OnlyMarkedPropsUpToEight) {
  // Neither row may be listed: the first has attributes that cannot be parsed, the second a mark
  // of 0. They come first, so the test also shows that they do not use up places among the eight.
  std::vector<persistence::PropContextRow> rows{{"坏", "", "{not json"},
                                                {"零", "", "{\"key_context\": 0}"}};
  // Nine marked props, one more than fit, so 剑9 falls out. Only the first has a description, whose
  // spaces are trimmed; the others show no brackets.
  for (int i = 1; i <= 9; ++i)
    rows.push_back({"剑" + std::to_string(i), i == 1 ? " 断了 " : "", "{\"key_context\": true}"});
  const std::string text = format_key_props(rows);
  EXPECT_EQ(text.rfind("=== 本章关键道具 ===\n- 剑1（断了）\n- 剑2\n", 0), 0u) << text;
  EXPECT_NE(text.find("剑8"), std::string::npos);
  EXPECT_EQ(text.find("剑9"), std::string::npos);
  EXPECT_EQ(text.find("坏"), std::string::npos);
  EXPECT_EQ(format_key_props({{"坏", "", "{not json"}}), "");
}

TEST(StorySlotsTest, ForeshadowingMarksAndTriggersAndRecall) {
  domain::ForeshadowingRegistry registry("r1", domain::NovelId("n1"));
  registry.register_(domain::Foreshadowing("f1", 28, "铜铃", domain::ImportanceLevel::kMedium,
                                           domain::ForeshadowingStatus::kPlanted));
  EXPECT_EQ(format_pending_foreshadowings(registry, 30),
            "【待回收伏笔（爽文GC精选）】\n- Ch28  : 铜铃");

  EXPECT_EQ(trigger_predicates("「林羽」在城外战斗"),
            (std::vector<std::string>{"使用", "装备", "拥有", "擅长", "技能", "武器"}));
  // 林羽 is bracketed twice but returned once. 剑谱 comes first although it stands second in the
  // outline, so the order of appearance is not kept.
  EXPECT_EQ(outline_bracket_entities("「林羽」拿起《剑谱》，「林羽」"),
            (std::vector<std::string>{"剑谱", "林羽"}));

  // A hit from chapter 30 itself is left out when chapter 30 is being written, and with nothing
  // left the heading goes too.
  std::vector<domain::VectorSearchHit> hits{{"a", 0.9, {{"chapter_number", 30}, {"text", "本章"}}}};
  EXPECT_EQ(format_vector_recall(hits, 30), "");
  // A hit without a chapter number is kept and shown with a question mark. The first hit is still
  // in the list and still left out.
  hits.push_back({"b", 0.8, {{"text", "旧事"}}});
  EXPECT_EQ(format_vector_recall(hits, 30), "【相关上下文（向量召回）】\n\n[第 ? 章] 旧事");
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
