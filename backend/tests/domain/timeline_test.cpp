/*
 * Checks that a timeline event refuses bad fields with exact messages, and that a registry sorts
 * and filters its events without disturbing them. The first test builds events directly, while the
 * second fills one registry and reads it back.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "domain/timeline/timeline_registry.h"

namespace vellumor::domain {
namespace {

TEST(TimelineTest, EventChecksAreExact) {
  const struct {
    int chapter;
    const char* event;
    const char* timestamp;
    const char* type;
    const char* message;
  } rows[] = {
      {0, "e", "t", "vague", "章节号须从 1 起，请选择一个已有的章节后再试"},
      {1, " ", "t", "vague", "时间线事件不能为空，请填写事件后重试"},
      {1, "e", "", "vague", "时间线的时间不能为空，请填写时间后重试"},
      {1, "e", "t", "Vague",
       "时间类型只能是 absolute（确切）、relative（相对）或 vague（模糊），请修改后重试"},
  };
  // Reaching ADD_FAILURE means the constructor accepted the row. Another exception type is not
  // caught here and fails the test.
  for (const auto& row : rows) {
    try {
      TimelineEvent("x", row.chapter, row.event, row.timestamp, row.type);
      ADD_FAILURE() << row.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

TEST(TimelineTest, SortedViewIsStableAndLeavesTheListAlone) {
  TimelineRegistry registry("t", NovelId("n1"));
  registry.add_event(TimelineEvent("a", 5, "出城", "三日后", "relative"));
  registry.add_event(TimelineEvent("b", 2, "拜师", "春分", "absolute"));
  registry.add_event(TimelineEvent("c", 5, "夜雨", "某夜", "vague"));
  std::string order;
  for (const auto& e : registry.get_all_events_sorted()) order += e.id;
  // Chapter 2 puts b first; a and c share chapter 5 and keep insertion order, giving "bac".
  EXPECT_EQ(order, "bac");
  EXPECT_EQ(registry.events[0].id, "a");
  EXPECT_EQ(registry.get_events_by_chapter(5).size(), 2u);
  EXPECT_EQ(registry.get_events_by_type("vague").at(0).id, "c");
}

}  // namespace
}  // namespace vellumor::domain
