/*
 * Tests the novel as the owner of its chapters: which chapter number it accepts next, what a new
 * novel starts with, and how its story phase and word total follow from the chapters added. The
 * phase thresholds and the stage texts are also checked on their own, without a novel. Chapters
 * have to be added in rising order without gaps, and the tests that fill a novel follow that rule.
 */
#include <string>

#include <gtest/gtest.h>

#include "domain/novel/novel.h"
#include "domain/novel/story_phase.h"
#include "domain/shared/errors.h"

namespace vellumor::domain {
namespace {

// Derives the id from the number, so chapters built with different numbers never share an id.
Chapter numbered(int number, ChapterStatus status = ChapterStatus::kDraft,
                 std::string content = "") {
  return Chapter("c" + std::to_string(number), NovelId("n1"), number, "章", std::move(content), "",
                 status);
}

TEST(NovelTest, AcceptsOnlyTheNextChapterNumber) {
  // All rows run against this one novel, so their order matters: number 1 is accepted once, and
  // the same number is refused in the next row because 2 is now expected.
  Novel novel(NovelId("n1"), "书", "作者", 10);
  EXPECT_EQ(novel.id(), "n1");
  struct Row {
    int number;
    const char* error;
  } rows[] = {
      {2, "第 2 章无法创建：章节号必须连续，本书下一章应为第 1 章，请改用这个章号后重试"},
      {0, "第 0 章无法创建：章节号必须连续，本书下一章应为第 1 章，请改用这个章号后重试"},
      {1, ""},
      {1, "第 1 章无法创建：章节号必须连续，本书下一章应为第 2 章，请改用这个章号后重试"},
      {3, "第 3 章无法创建：章节号必须连续，本书下一章应为第 2 章，请改用这个章号后重试"},
      {2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    const auto before = novel.chapters.size();
    try {
      novel.add_chapter(numbered(row.number));
      // An accepted number must be one whose row expects no error, so wrongly accepting a number
      // fails here.
      EXPECT_STREQ(row.error, "");
    } catch (const InvalidOperationError& e) {
      EXPECT_STREQ(e.what(), row.error);
      // A refused chapter must not be left behind in the list.
      EXPECT_EQ(novel.chapters.size(), before);
    }
  }
  EXPECT_EQ(novel.chapters.size(), 2u);
}

TEST(NovelTest, DefaultsOfANewNovel) {
  const Novel novel(NovelId("n1"), "书", "作者", 10);
  EXPECT_EQ(novel.stage, NovelStage::kPlanning);
  EXPECT_EQ(novel.current_stage, NovelStage::kPlanning);
  EXPECT_EQ(novel.autopilot_status, AutopilotStatus::kStopped);
  EXPECT_EQ(novel.max_auto_chapters, 9999);
  EXPECT_EQ(novel.target_words_per_chapter, 2500);
  EXPECT_TRUE(novel.last_audit_narrative_ok);
  // Empty containers rather than null, so readers can look up or iterate without a type check
  // first.
  EXPECT_TRUE(novel.last_audit_quality_scores.is_object());
  EXPECT_TRUE(novel.last_audit_issues.is_array());
  EXPECT_EQ(novel.generation_prefs, GenerationPreferences{});
  // The target of 10 chapters times the default of 2500 words, although no chapter exists yet.
  EXPECT_EQ(novel.get_expected_total_words(), 25000);
  EXPECT_FALSE(novel.get_checkpoint_head().has_value());
}

TEST(NovelTest, PhaseFollowsCompletedChaptersOnly) {
  // Progress is completed chapters over the target. With 2 completed and 8 under review out of 10
  // it is 0.2, still the opening, though ten chapters exist. A target of zero or less gives the
  // opening whatever has been completed.
  struct Row {
    int target;
    int completed;
    int drafts;
    StoryPhase phase;
  } rows[] = {
      {0, 3, 0, StoryPhase::kOpening},      {-2, 0, 0, StoryPhase::kOpening},
      {10, 2, 8, StoryPhase::kOpening},     {4, 1, 0, StoryPhase::kDevelopment},
      {4, 3, 0, StoryPhase::kConvergence},  {10, 9, 0, StoryPhase::kFinale},
      {10, 8, 0, StoryPhase::kConvergence},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.completed) + "/" + std::to_string(row.target));
    Novel novel(NovelId("n1"), "书", "作者", row.target);
    // Runs on through both loops, since add_chapter refuses a number that does not follow the last
    // one.
    int number = 1;
    for (int idx = 0; idx < row.completed; ++idx) {
      novel.add_chapter(numbered(number++, ChapterStatus::kCompleted));
    }
    for (int idx = 0; idx < row.drafts; ++idx) {
      novel.add_chapter(numbered(number++, ChapterStatus::kReviewing));
    }
    EXPECT_EQ(novel.get_story_phase(), row.phase);
    // New foreshadowing is open in the first two phases and closed from convergence on.
    const bool open = row.phase == StoryPhase::kOpening || row.phase == StoryPhase::kDevelopment;
    EXPECT_EQ(novel.is_new_foreshadow_allowed(), open);
  }
}

TEST(NovelTest, TotalWordsSumChapterLengths) {
  Novel novel(NovelId("n1"), "书", "作者", 10);
  EXPECT_EQ(novel.get_total_word_count(), WordCount(0));
  novel.add_chapter(numbered(1, ChapterStatus::kDraft, "一二三"));
  novel.add_chapter(numbered(2, ChapterStatus::kDraft, "  "));
  novel.add_chapter(numbered(3, ChapterStatus::kDraft, "ab，cd"));
  // The contents hold eight characters that are not blank, so this is not a plain character count.
  // It fits 3 for the Chinese text, 0 for the blanks and 2 for ab and cd as one word each.
  EXPECT_EQ(novel.get_total_word_count(), WordCount(5));
}

TEST(StoryPhaseTest, ThresholdsNamesAndTexts) {
  // A threshold belongs to the phase it opens: 0.2499 is still the opening and 0.25 is
  // development. Progress can pass 1 when more chapters are finished than planned, and that stays
  // in the finale.
  const std::pair<double, StoryPhase> kRows[] = {
      {0.0, StoryPhase::kOpening},      {0.2499, StoryPhase::kOpening},
      {0.25, StoryPhase::kDevelopment}, {0.75, StoryPhase::kConvergence},
      {0.9, StoryPhase::kFinale},       {1.5, StoryPhase::kFinale},
  };
  for (const auto& [progress, phase] : kRows) {
    SCOPED_TRACE(progress);
    EXPECT_EQ(story_phase_from_progress(progress), phase);
  }
  EXPECT_EQ(display_name(StoryPhase::kConvergence), "收敛期");
  EXPECT_EQ(description(StoryPhase::kFinale), "终极对决，切断日常，揭晓谜底");
  EXPECT_EQ(to_text(StoryPhase::kDevelopment), "development");
  EXPECT_EQ(story_phase_from_text("finale"), StoryPhase::kFinale);
  EXPECT_FALSE(allow_new_foreshadow(StoryPhase::kConvergence));
}

TEST(NovelStageTest, TextsRoundTripAndUnknownTextsAreRefused) {
  // Converting there and back catches a text that is mapped in only one direction.
  for (const char* text : {"planning", "macro_planning", "act_planning", "writing", "auditing",
                           "reviewing", "paused_for_review", "completed"}) {
    EXPECT_EQ(to_text(novel_stage_from_text(text)), text);
  }
  for (const char* text : {"stopped", "running", "error"}) {
    EXPECT_EQ(to_text(autopilot_status_from_text(text)), text);
  }
  // Matching is case exact, and an unknown text throws instead of falling back to a default stage.
  EXPECT_THROW(novel_stage_from_text("Writing"), std::invalid_argument);
  EXPECT_THROW(autopilot_status_from_text(""), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::domain
