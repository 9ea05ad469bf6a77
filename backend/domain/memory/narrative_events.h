#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The entity base (an entity's attributes before any event), the narrative
// event log, and the replay that gives an entity's state at a chapter.
namespace vellumor::domain::memory {

// Entity base record: id, novel_id, entity_type, name, core_attributes (map),
// created_at.
class EntityBaseRepository {
 public:
  virtual ~EntityBaseRepository() = default;
  virtual std::optional<nlohmann::json> get_by_id(const std::string& entity_id) = 0;
  // Returns the new entity id.
  virtual std::string create(const std::string& novel_id, const std::string& entity_type,
                             const std::string& name, const nlohmann::json& core_attributes) = 0;
};

// One mutation of an entity's attribute, as an event stores it.
struct EntityMutation {
  std::string action;
  std::string attribute;
  nlohmann::json value;
};

// An event as a scan over tags reads it: its stored lists as JSON text. The
// views end with the visit.
struct EventTagsView {
  std::string_view event_id;
  int chapter_number = 0;
  std::string_view tags_json;
  std::string_view mutations_json;
};

// Event record: event_id, novel_id, chapter_number, event_summary, mutations
// (list of maps: entity_id, entity_type, attribute, action, value), tags,
// timestamp_ts.
class NarrativeEventRepository {
 public:
  virtual ~NarrativeEventRepository() = default;
  // The novel's events up to and including `max_chapter`, by chapter and,
  // within a chapter, in the order they were appended.
  virtual std::vector<nlohmann::json> list_up_to_chapter(const std::string& novel_id,
                                                         int max_chapter) = 0;
  // Hands `visit` the mutations up to and including `max_chapter` that apply
  // to `entity_id` (those naming it or no entity at all) and carry an
  // attribute, in replay order. A long book has tens of thousands of events;
  // only these few fields of the few that matter leave the store, one at a
  // time, so nothing grows with the book.
  virtual void for_each_entity_mutation(const std::string& novel_id, const std::string& entity_id,
                                        int max_chapter,
                                        const std::function<void(EntityMutation&&)>& visit) = 0;
  // Hands `visit` every event up to and including `max_chapter`, in replay
  // order, without building a record for it: a scan over tens of thousands of
  // events parses only the lists it needs. The default reads the records.
  virtual void for_each_event_tags(const std::string& novel_id, int max_chapter,
                                   const std::function<void(const EventTagsView&)>& visit);
  // Returns the new event id.
  virtual std::string append_event(const std::string& novel_id, int chapter_number,
                                   const std::string& event_summary,
                                   const nlohmann::json& mutations,
                                   const std::vector<std::string>& tags = {}) = 0;
  virtual std::optional<nlohmann::json> get_event(const std::string& novel_id,
                                                  const std::string& event_id) = 0;
  // Mutations stay as stored.
  virtual void update_event(const std::string& novel_id, const std::string& event_id,
                            const std::string& event_summary,
                            const std::vector<std::string>& tags) = 0;
};

// The base attributes with every event's mutations applied in order: "add"
// sets, "append" / "append_unique" extend a list (a non-list becomes a new
// list), "remove" deletes; an unknown action is skipped after its note goes to
// `note_unknown` (the caller's debug log). A mutation naming another non-empty
// entity than `target_entity_id` is skipped. `base` is never changed.
nlohmann::json replay_entity_state(
    const nlohmann::json& base, const std::vector<nlohmann::json>& events,
    const std::optional<std::string>& target_entity_id = std::nullopt,
    const std::function<void(const std::string&)>& note_unknown = {});

// One mutation applied to `state` by the rules of `replay_entity_state`.
void apply_entity_mutation(nlohmann::json& state, const EntityMutation& mutation,
                           const std::function<void(const std::string&)>& note_unknown = {});

enum class EventType {
  kCharacterIntroduction,
  kRelationshipChange,
  kConflict,
  kRevelation,
  kDecision
};
std::string_view to_text(EventType type);

// An immutable story event of one chapter.
class NovelEvent {
 public:
  // Throws std::invalid_argument "章节号须为 1 或更大，请改为从第 1 章起的章节号" or
  // "描述不能为空，请写上描述后再保存".
  NovelEvent(int chapter_number, EventType event_type, std::string description,
             std::vector<std::string> involved_characters);
  int chapter_number() const { return chapter_number_; }
  EventType event_type() const { return event_type_; }
  const std::string& description() const { return description_; }
  const std::vector<std::string>& involved_characters() const { return involved_characters_; }
  bool operator==(const NovelEvent&) const = default;

 private:
  int chapter_number_;
  EventType event_type_;
  std::string description_;
  std::vector<std::string> involved_characters_;
};

}  // namespace vellumor::domain::memory
