#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The story engine's events: what happened to a story (a chapter completed, a
// character traumatised, a foreshadowing's status changed, a phase moved on).
// Separate from the aggregate events of the entities. Immutable records built
// from named fields (designated initialisers); `timestamp` defaults to the time
// of construction.
namespace vellumor::domain {

std::string story_event_now();  // ISO-8601 UTC with "+00:00"

struct StoryDomainEvent {
  std::string event_type{};
  std::string story_id{};  // the novel the event belongs to
  std::string timestamp = story_event_now();
  std::string source{};
  std::string trace_id{};
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();

  // event_type, story_id, timestamp, source, trace_id, then payload only when
  // it is not empty.
  nlohmann::ordered_json to_dict() const;
};

// The kinds carry their own fields and dictionary forms, which never hold the payload.
struct ChapterCompletedEvent {
  std::string event_type = "chapter_completed";
  std::string story_id{};
  int chapter_number = 0;
  std::string chapter_title{};
  int word_count = 0;
  std::string timestamp = story_event_now();
  std::string source{};
  std::string trace_id{};
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  nlohmann::ordered_json to_dict() const;
};

struct CharacterTraumaEvent {
  std::string event_type = "character_trauma";
  std::string story_id{};
  std::string character_id{};
  std::string character_name{};
  std::string trigger_event{};
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  std::string timestamp = story_event_now();
  std::string source{};
  std::string trace_id{};
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  nlohmann::ordered_json to_dict() const;
};

struct ForeshadowStatusChangedEvent {
  std::string event_type = "foreshadow_status_changed";
  std::string story_id{};
  std::string foreshadow_id{};
  std::string old_status{};
  std::string new_status{};
  std::string timestamp = story_event_now();
  std::string source{};
  std::string trace_id{};
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  nlohmann::ordered_json to_dict() const;
};

struct PhaseTransitionEvent {
  std::string event_type = "phase_transition";
  std::string story_id{};
  std::string from_phase{};
  std::string to_phase{};
  std::string reason{};
  std::string timestamp = story_event_now();
  std::string source{};
  std::string trace_id{};
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  nlohmann::ordered_json to_dict() const;
};

}  // namespace vellumor::domain
