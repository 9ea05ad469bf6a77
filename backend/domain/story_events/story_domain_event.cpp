/*
 * Turns story events into JSON maps that keep their keys in insertion order. Each conversion lists
 * its own fields, starting with event_type and story_id, and a shared helper appends the
 * timestamp, source and trace id. Only the general event writes its payload.
 */
#include "domain/story_events/story_domain_event.h"

#include "common/time/timestamps.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

// The shared tail of every kind's dictionary form.
template <class Event>
Json with_tail(Json head, const Event& e) {
  // The event structs share no base class, so the template relies on these three member names
  // being present in each kind.
  head["timestamp"] = e.timestamp;
  head["source"] = e.source;
  head["trace_id"] = e.trace_id;
  return head;
}

}  // namespace

// Runs as a default member initializer when an event is built without a timestamp; to_dict later
// writes that stored time, not the time of conversion.
std::string story_event_now() { return timestamps::iso_utc_with_offset(); }

Json StoryDomainEvent::to_dict() const {
  Json out = with_tail(Json{{"event_type", event_type}, {"story_id", story_id}}, *this);
  // Added after the tail, so that payload is the last key when it is there.
  if (!payload.empty()) out["payload"] = payload;
  return out;
}

Json ChapterCompletedEvent::to_dict() const {
  return with_tail({{"event_type", event_type},
                    {"story_id", story_id},
                    {"chapter_number", chapter_number},
                    {"chapter_title", chapter_title},
                    {"word_count", word_count}},
                   *this);
}

// `changes` is written even when it is empty, as {}, so the key is present in every trauma event.
Json CharacterTraumaEvent::to_dict() const {
  return with_tail({{"event_type", event_type},
                    {"story_id", story_id},
                    {"character_id", character_id},
                    {"character_name", character_name},
                    {"trigger_event", trigger_event},
                    {"changes", changes}},
                   *this);
}

Json ForeshadowStatusChangedEvent::to_dict() const {
  return with_tail({{"event_type", event_type},
                    {"story_id", story_id},
                    {"foreshadow_id", foreshadow_id},
                    {"old_status", old_status},
                    {"new_status", new_status}},
                   *this);
}

Json PhaseTransitionEvent::to_dict() const {
  return with_tail({{"event_type", event_type},
                    {"story_id", story_id},
                    {"from_phase", from_phase},
                    {"to_phase", to_phase},
                    {"reason", reason}},
                   *this);
}

}  // namespace vellumor::domain
