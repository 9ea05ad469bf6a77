/*
 * Checks that a timeline keeps events sorted by chapter however they are added, and that its
 * queries return them in that order. Events are compared through their descriptions.
 */
#include "domain/timeline/event_timeline.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vellumor::domain {
namespace {

using memory::EventType;
using memory::NovelEvent;

std::vector<std::string> descriptions(const std::vector<NovelEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) texts.push_back(event.description());
  return texts;
}

TEST(EventTimelineTest, KeepsChapterOrderAndTheOrderOfOneChapter) {
  EventTimeline timeline;
  // Chapters arrive as 5, 2, 5, 1. The two events of chapter 5 must stay in the order they were
  // added, so the insertion has to be stable.
  timeline.add_event(NovelEvent(5, EventType::kConflict, "五-甲", {"c1"}));
  timeline.add_event(NovelEvent(2, EventType::kDecision, "二", {"c2"}));
  timeline.add_event(NovelEvent(5, EventType::kRevelation, "五-乙", {"c1", "c2"}));
  timeline.add_event(NovelEvent(1, EventType::kCharacterIntroduction, "一", {"c10"}));

  EXPECT_EQ(descriptions(timeline.events()),
            (std::vector<std::string>{"一", "二", "五-甲", "五-乙"}));
  // The bound is exclusive: asking for events before 5 leaves out both of chapter 5.
  EXPECT_EQ(descriptions(timeline.get_events_before(5)), (std::vector<std::string>{"一", "二"}));
  EXPECT_TRUE(timeline.get_events_before(1).empty());
  // Compared by whole value: c1 is not c10.
  EXPECT_EQ(descriptions(timeline.get_events_involving(CharacterId("c1"))),
            (std::vector<std::string>{"五-甲", "五-乙"}));
  try {
    // Chapter 0 throws; it does not return an empty list.
    timeline.get_events_before(0);
    FAIL() << "chapter 0 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "章节号须为 1 或更大，请改为从第 1 章起的章节号");
  }
}

}  // namespace
}  // namespace vellumor::domain
