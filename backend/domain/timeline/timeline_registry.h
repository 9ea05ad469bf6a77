#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/shared/base_entity.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// What happened in which chapter, and when in the story's own time. Immutable.
struct TimelineEvent {
  // Throws std::invalid_argument, in this order: "章节号须从 1 起，请选择一个已有的章节后再试",
  // "时间线事件不能为空，请填写事件后重试", "时间线的时间不能为空，请填写时间后重试",
  // "timestamp_type must be one of: absolute, relative, vague" (compared exactly).
  TimelineEvent(std::string id, int chapter_number, std::string event, std::string timestamp,
                std::string timestamp_type);
  bool operator==(const TimelineEvent&) const = default;

  std::string id;
  int chapter_number;
  std::string event;
  std::string timestamp;       // a date, a time relative to another event, or a vague expression
  std::string timestamp_type;  // "absolute", "relative", "vague"
};

// A novel's record of in-story time, saved whole. Event ids need not be unique.
class TimelineRegistry : public BaseEntity {
 public:
  TimelineRegistry(std::string id, NovelId novel_id, std::vector<TimelineEvent> events = {});

  void add_event(TimelineEvent event) { events.push_back(std::move(event)); }
  std::vector<TimelineEvent> get_events_by_chapter(int chapter_number) const;
  std::vector<TimelineEvent> get_events_by_type(std::string_view timestamp_type) const;
  // By chapter, stably; the stored list keeps its order.
  std::vector<TimelineEvent> get_all_events_sorted() const;

  NovelId novel_id;
  std::vector<TimelineEvent> events;
};

class TimelineRepository {
 public:
  virtual ~TimelineRepository() = default;
  virtual void save(const TimelineRegistry& registry) = 0;
  // Adds `events` after the novel's stored ones (a book without a timeline
  // gets one under a fresh id), storing what save() of the loaded registry
  // with them added would store, at the cost of the events alone.
  virtual void append_events(const NovelId& novel_id, const std::vector<TimelineEvent>& events) = 0;
  virtual std::optional<TimelineRegistry> get_by_novel_id(const NovelId& novel_id) = 0;
  virtual void delete_(const NovelId& novel_id) = 0;
};

}  // namespace vellumor::domain
