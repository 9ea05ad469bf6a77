// The story aggregate: progress, phase, plot events and its summary map.

#include "engine/core/story/story.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vellumor::engine {
namespace {

using Json = nlohmann::ordered_json;

TEST(StoryTest, PhaseFollowsProgressWithEachBoundaryInTheLaterPhase) {
  struct Row {
    int current;
    int target;
    const char* phase;
  };
  // Pairs on either side of each limit show where a phase begins: 24 of 100 is still opening and
  // 25 is development, then 75 and 90 start the next two. 45 of 50 is 0.9, so the share counts and
  // not the chapter number. A target of zero or less gives opening.
  const Row rows[] = {{0, 100, "opening"},      {24, 100, "opening"},     {25, 100, "development"},
                      {74, 100, "development"}, {75, 100, "convergence"}, {89, 100, "convergence"},
                      {90, 100, "finale"},      {45, 50, "finale"},       {60, 50, "finale"},
                      {30, 0, "opening"},       {30, -5, "opening"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.current) + "/" + std::to_string(row.target));
    Story story = Story::create("书", "前提", row.target);
    story.current_chapter = row.current;
    EXPECT_EQ(domain::to_text(story.determine_phase()), row.phase);
    // Without the cap, 60 chapters of a planned 50 would give 1.2.
    EXPECT_LE(story.compute_progress(), 1.0);
  }
}

TEST(StoryTest, PlotEventsMoveChapterOrPhaseAndRefusalsChangeNothing) {
  Story story = Story::create("书", "前提", 50);
  story.advance_plot(Json{{"type", "chapter_completed"}, {"chapter_number", 12}});
  EXPECT_EQ(story.current_chapter, 12);
  EXPECT_EQ(story.story_phase, StoryPhase::kOpening);  // a chapter does not move the phase

  // The phase is taken from the event as it stands. It may skip development, and it need not agree
  // with progress, which is 12 of 50 here.
  story.advance_plot(Json{{"type", "phase_transition"}, {"new_phase", "convergence"}});
  EXPECT_EQ(story.story_phase, StoryPhase::kConvergence);

  // A known event type must bring its own field: the first two rows lack it, and the third names a
  // phase that does not exist.
  const Json refused[] = {
      {{"type", "chapter_completed"}},
      {{"type", "phase_transition"}},
      {{"type", "phase_transition"}, {"new_phase", "climax"}},
  };
  for (const Json& event : refused) {
    SCOPED_TRACE(event.dump());
    EXPECT_THROW(story.advance_plot(event), std::invalid_argument);
    // The story is shared by the rows, so a refusal that changed the chapter or phase before
    // throwing would show up here.
    EXPECT_EQ(story.current_chapter, 12);
    EXPECT_EQ(story.story_phase, StoryPhase::kConvergence);
  }
  // An unknown type or an event without any type is passed over silently, unlike a known type with
  // bad data.
  story.advance_plot(Json{{"type", "unknown"}});
  story.advance_plot(Json::object());
  EXPECT_EQ(story.to_dict()["current_chapter"], 12);
}

TEST(StoryTest, CharactersAreRemovedByIdTextAndTheSummaryCountsThem) {
  Story story = Story::create("书", "前提");
  const Json fresh = story.to_dict();
  EXPECT_EQ(fresh["story_phase"], "opening");
  EXPECT_EQ(fresh["current_chapter"], 0);
  // The checkpoint key holds null in a story that has none yet.
  EXPECT_TRUE(fresh["current_checkpoint"].is_null());
  EXPECT_EQ(fresh["character_count"], 0);
  EXPECT_EQ(fresh["chapter_count"], 0);

  Character twin(domain::CharacterId("c1"), "甲");
  story.add_character(twin);
  // Adding does not check for duplicates, so the same id is held twice and the count below is 3.
  story.add_character(twin);
  story.add_character(Character(domain::CharacterId("c2"), "乙"));
  story.remove_character("nobody");
  EXPECT_EQ(story.characters.size(), 3u);
  // Removal takes out each character with that id: both twins go and one of three remains.
  // Removing an unknown id, as above, does nothing.
  story.remove_character("c1");
  ASSERT_EQ(story.characters.size(), 1u);
  EXPECT_EQ(story.get_character("c2")->name, "乙");
  EXPECT_EQ(story.get_character("c1"), nullptr);
  EXPECT_TRUE(story.is_new_foreshadow_allowed());

  // Two ids made from the same text must hash alike and compare equal, or the set would keep both.
  std::unordered_set<StoryId> ids = {StoryId("n1"), StoryId("n1")};
  EXPECT_EQ(ids.size(), 1u);
}

}  // namespace
}  // namespace vellumor::engine
