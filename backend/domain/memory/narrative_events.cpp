/*
 * Folds logged mutations into an entity's attributes, and supplies the default tag scan and the
 * validated story event. Replay copies the base, then walks the events and their mutations in the
 * order given, passing those that fit the target entity to the single-step apply function, so a
 * later step builds on what earlier ones left. That order is part of the result, and nothing here
 * sorts it. The tag scan instead loads whole records and lends the visitor short-lived text views
 * of their lists.
 */
#include "domain/memory/narrative_events.h"

#include <algorithm>
#include <stdexcept>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain::memory {

namespace {

// A missing key and a value that is not a string both come back as empty text, so callers need
// just one emptiness check.
std::string text_at(const nlohmann::json& map, const char* key) {
  auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// `state` has to be an object, which replay ensures: erasing a key from a null value throws.
// Removing an absent attribute changes nothing.
void apply_entity_mutation(nlohmann::json& state, const EntityMutation& mutation,
                           const std::function<void(const std::string&)>& note_unknown) {
  const std::string& action = mutation.action;
  if (action == "add") {
    state[mutation.attribute] = mutation.value;
  } else if (action == "append" || action == "append_unique") {
    auto found = state.find(mutation.attribute);
    // An existing scalar is dropped, not wrapped: after "add" sets mood to "calm", appending
    // "angry" leaves ["angry"].
    if (found == state.end() || !found->is_array()) {
      state[mutation.attribute] = nlohmann::json::array();
      found = state.find(mutation.attribute);
    }
    // Appended in place: a list that grows over a long book is never copied.
    if (action == "append" ||
        std::find(found->begin(), found->end(), mutation.value) == found->end()) {
      found->push_back(mutation.value);
    }
  } else if (action == "remove") {
    state.erase(mutation.attribute);
  } else if (note_unknown) {
    note_unknown("Unknown mutation action '" + action + "' for attribute '" + mutation.attribute +
                 "', ignoring");
  }
}

nlohmann::json replay_entity_state(const nlohmann::json& base,
                                   const std::vector<nlohmann::json>& events,
                                   const std::optional<std::string>& target_entity_id,
                                   const std::function<void(const std::string&)>& note_unknown) {
  nlohmann::json state = base.is_object() ? base : nlohmann::json::object();
  for (const auto& event : events) {
    auto mutations = event.find("mutations");
    if (mutations == event.end() || !mutations->is_array()) continue;
    for (const auto& mutation : *mutations) {
      if (!mutation.is_object()) continue;
      const std::string entity_id = text_at(mutation, "entity_id");
      // A mutation without an entity id applies to whichever entity is being replayed. With no
      // target given, mutations of different entities all land in the same state.
      if (target_entity_id && !entity_id.empty() && entity_id != *target_entity_id) continue;
      // A missing value becomes null, so "add" then stores null under the attribute and does not
      // remove it.
      EntityMutation step{text_at(mutation, "action"), text_at(mutation, "attribute"),
                          mutation.value("value", nlohmann::json())};
      if (step.attribute.empty()) continue;
      apply_entity_mutation(state, step, note_unknown);
    }
  }
  return state;
}

std::string_view to_text(EventType type) {
  switch (type) {
    case EventType::kCharacterIntroduction:
      return "character_introduction";
    case EventType::kRelationshipChange:
      return "relationship_change";
    case EventType::kConflict:
      return "conflict";
    case EventType::kRevelation:
      return "revelation";
    case EventType::kDecision:
      return "decision";
  }
  return "";
}

NovelEvent::NovelEvent(int chapter_number, EventType event_type, std::string description,
                       std::vector<std::string> involved_characters)
    : chapter_number_(chapter_number),
      event_type_(event_type),
      description_(std::move(description)),
      involved_characters_(std::move(involved_characters)) {
  // The checks read the members because the description parameter has already been moved from.
  if (chapter_number_ < 1)
    throw vellumor::text::InvalidArgument("章节号须为 1 或更大，请改为从第 1 章起的章节号");
  if (text::is_blank(description_))
    throw vellumor::text::InvalidArgument("描述不能为空，请写上描述后再保存");
}

void NarrativeEventRepository::for_each_event_tags(
    const std::string& novel_id, int max_chapter,
    const std::function<void(const EventTagsView&)>& visit) {
  for (const nlohmann::json& event : list_up_to_chapter(novel_id, max_chapter)) {
    const std::string event_id = event.value("event_id", std::string());
    const auto chapter = event.find("chapter_number");
    const auto list_text = [&](const char* key) {
      const auto found = event.find(key);
      return found != event.end() && found->is_array() ? found->dump() : std::string("[]");
    };
    // Named locals keep the JSON text alive while the visitor reads its views; a view of a value
    // local to the lambda would dangle.
    const std::string tags = list_text("tags");
    const std::string mutations = list_text("mutations");
    visit({event_id,
           chapter != event.end() && chapter->is_number_integer() ? chapter->get<int>() : 0, tags,
           mutations});
  }
}

}  // namespace vellumor::domain::memory
