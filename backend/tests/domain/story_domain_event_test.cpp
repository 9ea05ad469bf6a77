/*
 * Checks the dictionary form of story events: which keys appear and in what order, and the
 * defaults filled in when a field is not given.
 */
#include <gtest/gtest.h>

#include "domain/story_events/story_domain_event.h"

namespace vellumor::domain {
namespace {

// Joins the keys in stored order, so a comparison also catches keys that have moved.
std::string keys(const nlohmann::ordered_json& map) {
  std::string out;
  for (const auto& [key, value] : map.items()) out += key + " ";
  return out;
}

TEST(StoryDomainEventTest, DictionaryFormsAndDefaults) {
  const StoryDomainEvent bare{.event_type = "x", .story_id = "n1"};
  EXPECT_EQ(keys(bare.to_dict()), "event_type story_id timestamp source trace_id ");
  // The general event writes its payload key when there is something in it; the chapter event
  // below leaves it out even when filled.
  const StoryDomainEvent carrying{.event_type = "x", .story_id = "n1", .payload = {{"k", 1}}};
  EXPECT_EQ(keys(carrying.to_dict()), "event_type story_id timestamp source trace_id payload ");

  const ChapterCompletedEvent completed{
      .story_id = "n1", .chapter_number = 3, .payload = {{"k", 1}}};
  EXPECT_FALSE(completed.to_dict().contains("payload"));
  EXPECT_EQ(
      keys(completed.to_dict()),
      "event_type story_id chapter_number chapter_title word_count timestamp source trace_id ");
  const PhaseTransitionEvent phase{.story_id = "n1"};
  EXPECT_EQ(phase.to_dict()["event_type"], "phase_transition");
  EXPECT_EQ(phase.to_dict()["reason"], "");
  const ForeshadowStatusChangedEvent given{.story_id = "n1", .timestamp = "t0"};
  EXPECT_EQ(given.to_dict()["timestamp"], "t0");
  // With no timestamp given, the default is a time marked as UTC.
  EXPECT_NE(CharacterTraumaEvent{.story_id = "n1"}.timestamp.find("+00:00"), std::string::npos);
}

}  // namespace
}  // namespace vellumor::domain
