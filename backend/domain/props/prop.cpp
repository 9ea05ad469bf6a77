/*
 * Keeps a prop's state, holder and chapter span in step with the events applied to it. Each
 * accepted event is also queued until a caller drains the queue, so applying comes first and
 * popping after.
 */
#include "domain/props/prop.h"

#include <utility>

#include "common/ids/ids.h"
#include "common/text/whole_message.h"
#include "domain/shared/clock.h"

namespace vellumor::domain {
namespace {

constexpr int kNoChapter = 9999;

// Treats chapter 0 like a missing one.
int or_unset(std::optional<int> chapter) {
  return chapter && *chapter != 0 ? *chapter : kNoChapter;
}

}  // namespace

PropId::PropId(std::string value) : value_(std::move(value)) {
  if (value_.empty()) throw vellumor::text::InvalidArgument("PropId 不能为空");
}

PropId PropId::generate() { return PropId(ids::uuid4()); }

Prop::Prop(PropId id, std::string novel_id, std::string name)
    : id(std::move(id)),
      novel_id(std::move(novel_id)),
      name(std::move(name)),
      created_at(utcnow_iso()),
      updated_at(created_at) {}

// The transition check runs before any assignment, so a throw leaves the prop and its queue
// untouched. Events without a target state skip it and pass even on a resolved prop.
void Prop::apply_event(const PropEvent& event) {
  if (const auto target = event.target_lifecycle_state()) {
    validate_transition(lifecycle_state, *target);
    lifecycle_state = *target;
  }
  if (event.event_type == PropEventType::kIntroduced && !introduced_chapter)
    introduced_chapter = event.chapter_number;
  if (event.event_type == PropEventType::kResolved) resolved_chapter = event.chapter_number;
  if (event.is_transfer() && event.to_holder_id) holder_character_id = event.to_holder_id;
  updated_at = utcnow_iso();
  pending_events_.push_back(event);
  // Only the queued copy is stamped; the caller's event keeps its empty time.
  if (pending_events_.back().created_at.empty()) pending_events_.back().created_at = updated_at;
}

std::vector<PropEvent> Prop::pop_pending_events() { return std::exchange(pending_events_, {}); }

// Introduced in 3 and resolved in 10 means active in 3 to 9.
bool Prop::is_active_in_chapter(int chapter) const {
  return or_unset(introduced_chapter) <= chapter && or_unset(resolved_chapter) > chapter;
}

}  // namespace vellumor::domain
