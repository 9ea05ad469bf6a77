#pragma once

#include <vector>

#include "domain/memory/narrative_events.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// The story's events in chapter order, as the consistency check reads them.
// Held in memory only; events of one chapter keep the order they were added.
class EventTimeline {
 public:
  void add_event(memory::NovelEvent event);
  // A copy: callers never reorder the timeline.
  std::vector<memory::NovelEvent> events() const { return events_; }
  // Events of strictly earlier chapters. Throws std::invalid_argument
  // "章节号须为 1 或更大，请改为从第 1 章起的章节号".
  std::vector<memory::NovelEvent> get_events_before(int chapter_number) const;
  std::vector<memory::NovelEvent> get_events_involving(const CharacterId& character_id) const;

 private:
  std::vector<memory::NovelEvent> events_;
};

}  // namespace vellumor::domain
