/*
 * Drives a prop through its lifecycle by applying events and checks which moves are allowed, the
 * text of a refused move, and what a refusal leaves untouched. Accepted events pile up in the prop
 * until they are popped, so the main test is one long sequence in which each step depends on the
 * state left by the one before.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "domain/props/prop.h"

namespace vellumor::domain {
namespace {

using T = PropEventType;

PropEvent event(T type, int chapter = 1, std::optional<std::string> to_holder = std::nullopt) {
  return PropEvent{.id = "e",
                   .prop_id = "p",
                   .novel_id = "n1",
                   .chapter_number = chapter,
                   .event_type = type,
                   .to_holder_id = std::move(to_holder)};
}

// Applies the event in chapter 9, a number no accepted event uses, so a refused event that still
// wrote its chapter would show up in the prop's fields.
std::string refusal(Prop& prop, T type) {
  try {
    prop.apply_event(event(type, 9));
  } catch (const LifecycleTransitionError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(PropTest, LifecycleMovesAndTheirTexts) {
  Prop prop(PropId("p"), "n1", "青锋剑");
  prop.updated_at = "before";
  EXPECT_EQ(refusal(prop, T::kUsed), "非法状态转换: DORMANT → ACTIVE，允许: ['INTRODUCED']");
  EXPECT_EQ(prop.updated_at, "before");
  EXPECT_EQ(prop.lifecycle_state, LifecycleState::kDormant);

  prop.apply_event(event(T::kIntroduced, 3));
  EXPECT_NE(refusal(prop, T::kIntroduced), "accepted");
  // Still 3, not the 9 carried by the refused second introduction.
  EXPECT_EQ(prop.introduced_chapter, 3);
  EXPECT_EQ(refusal(prop, T::kDamaged),
            "非法状态转换: INTRODUCED → DAMAGED，允许: ['ACTIVE', 'RESOLVED']");
  prop.apply_event(event(T::kUsed, 4));
  prop.apply_event(event(T::kUsed, 4));  // used again and again
  prop.apply_event(event(T::kDamaged, 5));
  prop.apply_event(event(T::kUsed, 6));
  EXPECT_EQ(prop.lifecycle_state, LifecycleState::kActive);
  prop.apply_event(event(T::kResolved, 7));
  EXPECT_EQ(refusal(prop, T::kResolved), "非法状态转换: RESOLVED → RESOLVED，允许: []");
  // A transfer is accepted even after the prop is resolved, and it changes the holder without
  // reopening the lifecycle.
  prop.apply_event(event(T::kTransferred, 8, "c2"));
  EXPECT_EQ(prop.holder_character_id, "c2");
  EXPECT_EQ(prop.display_state(), "已结局");

  // Seven accepted events: introduced, used twice, damaged, used, resolved, transferred. The four
  // refused ones are not queued, and popping empties the queue.
  EXPECT_EQ(prop.pop_pending_events().size(), 7u);
  EXPECT_TRUE(prop.pop_pending_events().empty());
  EXPECT_THROW(PropId(""), std::invalid_argument);
  EXPECT_NO_THROW(PropId(" "));
}

TEST(PropTest, ActiveChaptersIgnoreTheState) {
  Prop prop(PropId("p"), "n1", "玉佩");
  EXPECT_FALSE(prop.is_active_in_chapter(9998));
  prop.introduced_chapter = 3;
  prop.resolved_chapter = 7;
  // The range is half open: with 3 and 7, chapters 3 to 6 count and the resolving chapter does
  // not. The lifecycle state is still dormant here.
  for (int chapter : {3, 6}) EXPECT_TRUE(prop.is_active_in_chapter(chapter)) << chapter;
  for (int chapter : {2, 7}) EXPECT_FALSE(prop.is_active_in_chapter(chapter)) << chapter;
}

}  // namespace
}  // namespace vellumor::domain
