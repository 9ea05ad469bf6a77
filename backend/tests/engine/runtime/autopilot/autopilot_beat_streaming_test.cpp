// The streamed beat's own rules: its target words, outline and the live
// whole-chapter snapshot.

#include <string>

#include <gtest/gtest.h>

#include "engine/runtime/autopilot/beat_streaming.h"

namespace vellumor::engine::autopilot {
namespace {

TEST(AutopilotBeatStreamingTest, TargetWordsFollowTheTokenCap) {
  EXPECT_EQ(beat_target_words(16000), 12307);
  EXPECT_EQ(beat_target_words(std::nullopt), 769);
  EXPECT_EQ(beat_target_words(1), 1);
}

TEST(AutopilotBeatStreamingTest, TheOutlineIsTheFirstNonBlankLine) {
  EXPECT_EQ(beat_outline("\n  \n  主角夜探古寺  \n第二行"), "主角夜探古寺");
  EXPECT_EQ(beat_outline("只有一行"), "只有一行");
  EXPECT_EQ(beat_outline(" \n \n"), " \n \n");
}

TEST(AutopilotBeatStreamingTest, TheSnapshotJoinsTheChapterAndTheBeat) {
  EXPECT_EQ(live_chapter_snapshot("前文。  \n", "新的一段"), "前文。\n\n新的一段");
  EXPECT_EQ(live_chapter_snapshot("", "新的一段"), "新的一段");
  EXPECT_EQ(live_chapter_snapshot("前文。 ", ""), "前文。");
}

}  // namespace
}  // namespace vellumor::engine::autopilot
