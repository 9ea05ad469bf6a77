#include "domain/memory/narrative_events.h"

#include <algorithm>
#include <stdexcept>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain::memory {

namespace {

std::string text_at(const nlohmann::json& map, const char* key) {
  auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

nlohmann::json list_or_empty(const nlohmann::json& state, const std::string& attribute) {
  auto found = state.find(attribute);
  return found != state.end() && found->is_array() ? *found : nlohmann::json::array();
}

}  // namespace

nlohmann::json replay_entity_state(const nlohmann::json& base, const std::vector<nlohmann::json>& events,
                                   const std::optional<std::string>& target_entity_id,
                                   const std::function<void(const std::string&)>& note_unknown) {
  nlohmann::json state = base.is_object() ? base : nlohmann::json::object();
  for (const auto& event : events) {
    auto mutations = event.find("mutations");
    if (mutations == event.end() || !mutations->is_array()) continue;
    for (const auto& mutation : *mutations) {
      if (!mutation.is_object()) continue;
      const std::string entity_id = text_at(mutation, "entity_id");
      if (target_entity_id && !entity_id.empty() && entity_id != *target_entity_id) continue;
      const std::string attribute = text_at(mutation, "attribute");
      if (attribute.empty()) continue;
      const std::string action = text_at(mutation, "action");
      const nlohmann::json value = mutation.value("value", nlohmann::json());
      if (action == "add") {
        state[attribute] = value;
      } else if (action == "append" || action == "append_unique") {
        nlohmann::json list = list_or_empty(state, attribute);
        if (action == "append" || std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
        state[attribute] = std::move(list);
      } else if (action == "remove") {
        state.erase(attribute);
      } else if (note_unknown) {
        note_unknown("Unknown mutation action '" + action + "' for attribute '" + attribute + "', ignoring");
      }
    }
  }
  return state;
}

std::string_view to_text(EventType type) {
  switch (type) {
    case EventType::kCharacterIntroduction: return "character_introduction";
    case EventType::kRelationshipChange: return "relationship_change";
    case EventType::kConflict: return "conflict";
    case EventType::kRevelation: return "revelation";
    case EventType::kDecision: return "decision";
  }
  return "";
}

NovelEvent::NovelEvent(int chapter_number, EventType event_type, std::string description,
                       std::vector<std::string> involved_characters)
    : chapter_number_(chapter_number),
      event_type_(event_type),
      description_(std::move(description)),
      involved_characters_(std::move(involved_characters)) {
  if (chapter_number_ < 1) throw vellumor::text::InvalidArgument("Chapter number must be >= 1");
  if (text::is_blank(description_)) throw vellumor::text::InvalidArgument("Description cannot be empty");
}

}  // namespace vellumor::domain::memory
