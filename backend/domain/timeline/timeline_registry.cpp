/*
 * Validates timeline events as they are constructed, and filters or sorts a registry's list of
 * them. The queries return copies, so changing a result leaves the registry as it was. No query
 * reorders the stored list; chapter order is produced on request.
 */
#include "domain/timeline/timeline_registry.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {

TimelineEvent::TimelineEvent(std::string id, int chapter_number, std::string event,
                             std::string timestamp, std::string timestamp_type)
    : id(std::move(id)),
      chapter_number(chapter_number),
      event(std::move(event)),
      timestamp(std::move(timestamp)),
      timestamp_type(std::move(timestamp_type)) {
  if (chapter_number < 1)
    throw vellumor::text::InvalidArgument("章节号须从 1 起，请选择一个已有的章节后再试");
  // The this-> is needed: the plain name means the constructor parameter, whose text was already
  // moved into the member.
  if (text::is_blank(this->event))
    throw vellumor::text::InvalidArgument("时间线事件不能为空，请填写事件后重试");
  if (text::is_blank(this->timestamp))
    throw vellumor::text::InvalidArgument("时间线的时间不能为空，请填写时间后重试");
  const std::string& type = this->timestamp_type;
  if (type != "absolute" && type != "relative" && type != "vague") {
    throw vellumor::text::InvalidArgument(
        "时间类型只能是 absolute（确切）、relative（相对）或 vague（模糊），请修改后重试");
  }
}

TimelineRegistry::TimelineRegistry(std::string id, NovelId novel_id,
                                   std::vector<TimelineEvent> events)
    : BaseEntity(std::move(id)), novel_id(std::move(novel_id)), events(std::move(events)) {}

std::vector<TimelineEvent> TimelineRegistry::get_events_by_chapter(int chapter_number) const {
  std::vector<TimelineEvent> out;
  // Matches keep their stored order, and a chapter without events gives an empty list.
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const TimelineEvent& e) { return e.chapter_number == chapter_number; });
  return out;
}

// The text is not validated here; a type that no event carries gives an empty list.
std::vector<TimelineEvent> TimelineRegistry::get_events_by_type(
    std::string_view timestamp_type) const {
  std::vector<TimelineEvent> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const TimelineEvent& e) { return e.timestamp_type == timestamp_type; });
  return out;
}

std::vector<TimelineEvent> TimelineRegistry::get_all_events_sorted() const {
  std::vector<TimelineEvent> sorted = events;
  // Stability keeps events of one chapter in stored order: chapters 2, 1, 2 come out as 1, 2, 2
  // with the two chapter 2 events not swapped.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TimelineEvent& a, const TimelineEvent& b) {
                     return a.chapter_number < b.chapter_number;
                   });
  return sorted;
}

}  // namespace vellumor::domain
