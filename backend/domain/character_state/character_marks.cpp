/*
 * Builds, ages and serialises the marks kept on a character. The constructors hold the range
 * rules, and the from_dict readers go through them, so a stored record is checked like a new one.
 * The operations copy the whole value and then set fields on the copy, which skips those checks;
 * what they write must therefore stay within range for to_dict output to be readable again. Ending
 * a mark clears is_active and keeps the rest of its data.
 */
#include "domain/character_state/character_marks.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/text/whole_message.h"
#include "domain/shared/record_fields.h"

namespace vellumor::domain {
namespace {

using nlohmann::ordered_json;
namespace fields = record_fields;

// Both ends are allowed: 1 and 10 pass, 0 and 11 throw.
void check_range(int value, const char* message) {
  if (value < 1 || value > 10) throw vellumor::text::InvalidArgument(message);
}

// Equality compares ids as well, so two marks built without an id differ even when their other
// fields agree.
std::string id_or_fresh(std::string id) { return id.empty() ? ids::uuid4() : id; }

}  // namespace

Scar::Scar(std::string id, std::string source_event, int source_chapter, std::string impact,
           std::vector<std::string> sensitivity_tags, int intensity, bool is_active,
           std::optional<int> faded_chapter)
    : id(id_or_fresh(std::move(id))),
      source_event(std::move(source_event)),
      source_chapter(source_chapter),
      impact(std::move(impact)),
      sensitivity_tags(std::move(sensitivity_tags)),
      intensity(intensity),
      is_active(is_active),
      faded_chapter(faded_chapter) {
  // Runs after the members are filled, but a throw here still means no Scar comes into being.
  check_range(intensity, "强度须在 1 到 10 之间，请修改后重试");
}

// Records the chapter and leaves intensity alone: effective_intensity counts from source_chapter
// and does not read faded_chapter.
Scar Scar::fade(int chapter) const {
  Scar copy = *this;
  copy.is_active = true;
  copy.faded_chapter = chapter;
  return copy;
}

Scar Scar::deactivate() const {
  Scar copy = *this;
  copy.is_active = false;
  return copy;
}

int Scar::effective_intensity(int current_chapter) const {
  if (!is_active) return 0;
  // Integer division gives whole tens: a wound from chapter 3 with intensity 7 still counts 7 in
  // chapter 12 (9 / 10 = 0) and 5 in chapter 25 (22 / 10 = 2). The max with 0 keeps a chapter
  // before the wound from raising the intensity.
  const int decay = std::max(0, (current_chapter - source_chapter) / 10);
  return std::max(1, intensity - decay);
}

// One exact match is enough; an empty list on either side matches nothing.
bool Scar::matches_sensitivity(const std::vector<std::string>& tags) const {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
    return std::find(sensitivity_tags.begin(), sensitivity_tags.end(), tag) !=
           sensitivity_tags.end();
  });
}

ordered_json Scar::to_dict() const {
  return {{"id", id},
          {"source_event", source_event},
          {"source_chapter", source_chapter},
          {"impact", impact},
          {"sensitivity_tags", sensitivity_tags},
          {"intensity", intensity},
          {"is_active", is_active},
          {"faded_chapter", fields::nullable(faded_chapter)}};
}

// A record whose id reads as empty gets a new UUID on each read, so such an id is stable only once
// the result has been saved.
Scar Scar::from_dict(const ordered_json& data) {
  return Scar(fields::text(data, "id"), fields::text(data, "source_event"),
              fields::integer(data, "source_chapter", 0), fields::text(data, "impact"),
              fields::text_list(data, "sensitivity_tags"), fields::integer(data, "intensity", 7),
              fields::flag(data, "is_active", true),
              fields::optional_integer(data, "faded_chapter"));
}

Motivation::Motivation(std::string id, std::string description, std::string source_event,
                       int source_chapter, int priority, bool is_active,
                       std::optional<int> resolved_chapter)
    : id(id_or_fresh(std::move(id))),
      description(std::move(description)),
      source_event(std::move(source_event)),
      source_chapter(source_chapter),
      priority(priority),
      is_active(is_active),
      resolved_chapter(resolved_chapter) {
  check_range(priority, "优先级须在 1 到 10 之间，请修改后重试");
}

// Priority is kept, so the record still shows how strong the goal was when it was reached.
Motivation Motivation::resolve(int chapter) const {
  Motivation copy = *this;
  copy.is_active = false;
  copy.resolved_chapter = chapter;
  return copy;
}

Motivation Motivation::dissolve() const {
  Motivation copy = *this;
  // 1 is the lowest priority the constructor accepts, so the dissolved record still passes its
  // check when read back.
  copy.priority = 1;
  copy.is_active = false;
  // Tells a dropped goal from a reached one, since both are inactive; code reading
  // resolved_chapter must not take -1 for a chapter number.
  copy.resolved_chapter = -1;
  return copy;
}

ordered_json Motivation::to_dict() const {
  return {{"id", id},
          {"description", description},
          {"source_event", source_event},
          {"source_chapter", source_chapter},
          {"priority", priority},
          {"is_active", is_active},
          {"resolved_chapter", fields::nullable(resolved_chapter)}};
}

Motivation Motivation::from_dict(const ordered_json& data) {
  return Motivation(fields::text(data, "id"), fields::text(data, "description"),
                    fields::text(data, "source_event"), fields::integer(data, "source_chapter", 0),
                    fields::integer(data, "priority", 5), fields::flag(data, "is_active", true),
                    fields::optional_integer(data, "resolved_chapter"));
}

EmotionalArcNode::EmotionalArcNode(int chapter, std::string emotion, std::string trigger,
                                   int intensity, bool is_breakout)
    : chapter(chapter),
      emotion(std::move(emotion)),
      trigger(std::move(trigger)),
      intensity(intensity),
      is_breakout(is_breakout) {
  // Tested before the intensity, so chapter 0 with intensity 11 reports the chapter.
  if (chapter < 1) throw vellumor::text::InvalidArgument("章节号须从第 1 章起，请修改后重试");
  check_range(intensity, "强度须在 1 到 10 之间，请修改后重试");
}

ordered_json EmotionalArcNode::to_dict() const {
  return {{"chapter", chapter},
          {"emotion", emotion},
          {"trigger", trigger},
          {"intensity", intensity},
          {"is_breakout", is_breakout}};
}

EmotionalArcNode EmotionalArcNode::from_dict(const ordered_json& data) {
  // The default chapter is 1, not 0 as for the other marks, because 0 would fail the constructor's
  // check.
  return EmotionalArcNode(fields::integer(data, "chapter", 1), fields::text(data, "emotion"),
                          fields::text(data, "trigger"), fields::integer(data, "intensity", 5),
                          fields::flag(data, "is_breakout", false));
}

}  // namespace vellumor::domain
