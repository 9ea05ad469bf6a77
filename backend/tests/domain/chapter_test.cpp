/*
 * Exercises chapter values and the rules around them: word counts, tension scores, previews,
 * status texts, activity flags and the length floor. A Chapter is built from plain content,
 * changed through its update methods and then read back, so each test shows what an update
 * accepts, trims or leaves alone. The floor tests tie the word count to a target length, through
 * both a ready count and raw text. Refused input is checked by its exact message as well as by its
 * exception type.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "domain/chapter/chapter.h"
#include "domain/chapter/chapter_content.h"
#include "domain/chapter/chapter_state.h"
#include "domain/chapter/length_floor.h"
#include "domain/chapter/word_count.h"
#include "domain/tension/tension_dimensions.h"

namespace vellumor::domain {
namespace {

Chapter chapter_with(std::string content) {
  return Chapter("chapter-n1-1", NovelId("n1"), 1, "第一章", std::move(content));
}

// The product's one count (text::count_words): ideographs and standalone Latin words; punctuation,
// marks, digits and blanks count nothing.
TEST(ChapterTest, LengthCountsWordsAndBlankTextCountsZero) {
  const std::pair<const char*, int> kRows[] = {
      {"", 0},    {"   \n", 0},       {"\u3000\t", 0}, {"春眠 不觉晓", 5},
      {"a b", 2}, {"#标题\n正文", 4}, {"😀", 0},        {"他说：“好。”", 3},
  };
  for (const auto& [content, expected] : kRows) {
    SCOPED_TRACE(content);
    EXPECT_EQ(chapter_with(content).word_count(), WordCount(expected));
  }
}

TEST(ChapterTest, TensionScoreOutsideRangeIsRefusedAndKept) {
  Chapter chapter = chapter_with("");
  chapter.update_tension_score(100);
  EXPECT_EQ(chapter.tension_score, 100.0);
  // Both values lie just outside the closed range 0 to 100. The score set before the loop must
  // survive each refusal, so the range has to be tested before anything is assigned.
  for (double bad : {100.5, -0.1}) {
    SCOPED_TRACE(bad);
    try {
      chapter.update_tension_score(bad);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "张力分须在 0 到 100 之间（收到 " +
                                           std::string(bad > 0 ? "100.5" : "-0.1") +
                                           "），请改为 0 到 100 之间的分数");
    }
    EXPECT_EQ(chapter.tension_score, 100.0);
  }
}

TEST(ChapterTest, DimensionsAreCopiedWithoutRangeTest) {
  Chapter chapter = chapter_with("x");
  // The overall score is written along with the three dimensions. For 80, 60 and 50 it is 65, not
  // the plain mean of about 63.3, so the dimensions do not weigh the same.
  chapter.update_tension_dimensions(TensionDimensions::from_raw_scores(80, 60, 50));
  EXPECT_EQ(chapter.plot_tension, 80.0);
  EXPECT_EQ(chapter.emotional_tension, 60.0);
  EXPECT_EQ(chapter.pacing_tension, 50.0);
  EXPECT_EQ(chapter.tension_score, 65.0);
  // Unevaluated dimensions bring a score of -1, below the range update_tension_score accepts.
  // Sending this path through that method would turn a legitimate state into an exception.
  chapter.update_tension_dimensions(TensionDimensions::unevaluated());
  EXPECT_EQ(chapter.tension_score, -1.0);
}

TEST(ChapterTest, HintIsStoredStrippedAndContentMayBecomeEmpty) {
  Chapter chapter = chapter_with("正文");
  EXPECT_EQ(chapter.status, ChapterStatus::kDraft);
  EXPECT_EQ(chapter.tension_score, 50.0);
  chapter.update_generation_hint("  主角不能死 \n");
  EXPECT_EQ(chapter.generation_hint, "主角不能死");
  chapter.update_content("");
  EXPECT_EQ(chapter.content(), "");
  // Not a strict comparison, because creation and update can fall on the same clock reading.
  EXPECT_GE(chapter.updated_at(), chapter.created_at());
}

TEST(ChapterContentTest, PreviewCutsAfterFiftyCodePoints) {
  // Each of these characters takes three bytes in UTF-8, so the fifty make 150 bytes and a limit
  // measured in bytes would cut far too early. Exactly fifty come back whole; the fifty-first
  // brings the ellipsis.
  std::string fifty;
  for (int idx = 0; idx < 50; ++idx) fifty += "字";
  EXPECT_EQ(ChapterContent(fifty).to_string(), fifty);
  EXPECT_EQ(ChapterContent(fifty + "尾").to_string(), fifty + "...");
  EXPECT_EQ(ChapterContent(fifty).word_count(), 50);
  EXPECT_THROW(ChapterContent(" \n"), std::invalid_argument);
}

TEST(WordCountTest, AddsComparesAndRefusesNegatives) {
  EXPECT_EQ(WordCount(3) + WordCount(4), WordCount(7));
  EXPECT_LT(WordCount(3), WordCount(4));
  EXPECT_EQ(WordCount(7).to_string(), "7");
  try {
    WordCount(-1);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "字数不能为负数，请刷新后重试");
  }
}

TEST(ChapterStatusTest, TextsRoundTrip) {
  for (ChapterStatus status :
       {ChapterStatus::kDraft, ChapterStatus::kReviewing, ChapterStatus::kCompleted}) {
    EXPECT_EQ(chapter_status_from_text(to_text(status)), status);
  }
  try {
    // Parsing is strict: an unknown word throws and the message lists the accepted texts, with no
    // fallback to draft.
    chapter_status_from_text("done");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "“done”不是有效的 ChapterStatus 取值，可选：draft、reviewing、completed，请改用其中之一");
  }
}

TEST(ChapterStateTest, ActivityTestsLookAtTheirLists) {
  ChapterState state;
  EXPECT_FALSE(state.has_foreshadowing_activity());
  // A resolved entry alone is enough for foreshadowing activity; nothing has been planted here.
  state.foreshadowing_resolved.push_back({{"id", "f1"}});
  state.new_storylines.push_back({{"name", "复仇"}});
  EXPECT_TRUE(state.has_foreshadowing_activity());
  EXPECT_TRUE(state.has_storyline_activity());
  EXPECT_FALSE(state.has_new_characters());
  EXPECT_FALSE(state.has_timeline_events());
}

// Builds a text whose word count equals the given number, since each ideograph counts as one word.
std::string ideographs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "字";
  return text;
}

// Exactly a third is a chapter, one word less is not; a target of 0 (or a
// negative one) names no length, so no text is below it; an empty answer is
// below every target that names one.
TEST(ChapterLengthFloorTest, AThirdOfTheTargetIsTheFloor) {
  struct Row {
    std::int64_t words;
    int target;
    bool below;
  };
  // The floor is a third of the target rounded up: 1000 gives 334, so 333 words are below it and
  // 334 are not. Rounding down would let 333 pass.
  const Row kRows[] = {
      {300, 900, false}, {299, 900, true}, {334, 1000, false}, {333, 1000, true},
      {1, 1, false},     {0, 1, true},     {0, 2500, true},    {2500, 2500, false},
      {0, 0, false},     {5, 0, false},    {0, -10, false},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(far_below_target(row.words, row.target), row.below)
        << row.words << " / " << row.target;
    // The text overload must agree with the numeric one on every row, so the same count is fed in
    // as ideographs.
    EXPECT_EQ(far_below_target(ideographs(static_cast<int>(row.words)), row.target), row.below)
        << row.words << " / " << row.target;
  }
  EXPECT_EQ(chapter_length_floor(1000), 334);
  EXPECT_EQ(chapter_length_floor(0), 0);
}

// The text is counted as the author sees lengths: punctuation and blanks
// count nothing, so padding never lifts an answer over the floor.
TEST(ChapterLengthFloorTest, PunctuationAndBlanksDoNotCount) {
  EXPECT_TRUE(far_below_target("", 3));
  EXPECT_TRUE(far_below_target("   \n\n。。。！！！……", 3));
  // Only the two ideographs count here, against a floor of 10 for a target of 30. The next two
  // checks sit exactly on that floor, with ten ideographs and with ten Latin words.
  EXPECT_TRUE(far_below_target("抱歉。" + std::string(400, ' '), 30));
  EXPECT_FALSE(far_below_target("一二三四五六七八九十", 30));
  EXPECT_FALSE(far_below_target("one two three four five six seven eight nine ten", 30));
}

}  // namespace
}  // namespace vellumor::domain
