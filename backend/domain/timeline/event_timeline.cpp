/*
 * Keeps story events sorted by chapter as they are added and answers queries by scanning them.
 * Because the order is set at insertion, query results come out in chapter order without a sort of
 * their own.
 */
#include "domain/timeline/event_timeline.h"

#include <algorithm>
#include <stdexcept>
#include "common/text/whole_message.h"

namespace vellumor::domain {

void EventTimeline::add_event(memory::NovelEvent event) {
  // Inserting after every event of the same or an earlier chapter is the
  // stable re-sort by chapter number.
  const auto at = std::upper_bound(events_.begin(), events_.end(), event.chapter_number(),
                                   [](int chapter, const memory::NovelEvent& existing) {
                                     return chapter < existing.chapter_number();
                                   });
  // With chapters 1, 3, 3, 5 stored, a new event of chapter 3 goes in just before the 5.
  events_.insert(at, std::move(event));
}

std::vector<memory::NovelEvent> EventTimeline::get_events_before(int chapter_number) const {
  if (chapter_number < 1)
    throw vellumor::text::InvalidArgument("章节号须为 1 或更大，请改为从第 1 章起的章节号");
  std::vector<memory::NovelEvent> earlier;
  for (const auto& event : events_) {
    if (event.chapter_number() < chapter_number) earlier.push_back(event);
  }
  return earlier;
}

std::vector<memory::NovelEvent> EventTimeline::get_events_involving(
    const CharacterId& character_id) const {
  std::vector<memory::NovelEvent> involving;
  for (const auto& event : events_) {
    const auto& characters = event.involved_characters();
    // Compares by the id's value, and an event that lists the character twice is still returned
    // once.
    if (std::find(characters.begin(), characters.end(), character_id.value()) != characters.end()) {
      involving.push_back(event);
    }
  }
  return involving;
}

}  // namespace vellumor::domain
