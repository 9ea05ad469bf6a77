#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/shared/identifiers.h"

// The cast graph of a novel: characters and directed, labelled relationships
// between them, each able to carry key story events. Construction checks
// throw std::invalid_argument with the messages on each constructor.
namespace vellumor::domain::cast {

// A milestone or key event of the story.
struct StoryEvent {
  // Throws "Story event ID cannot be empty", "Story event summary cannot be
  // empty", then "Story event importance must be 'normal' or 'key'".
  StoryEvent(std::string id, std::string summary, std::optional<int> chapter_id = std::nullopt,
             std::string importance = "normal");

  std::string id;
  std::string summary;
  std::optional<int> chapter_id;  // chapter number
  std::string importance;         // "normal" or "key"

  bool operator==(const StoryEvent&) const = default;
};

// Replaces an event with the same id in place, else appends.
void add_story_event(std::vector<StoryEvent>& events, StoryEvent event);
// Removes every event with the id; none is not an error.
void remove_story_event(std::vector<StoryEvent>& events, std::string_view event_id);

// A node of the cast graph.
struct Character {
  // Throws "Character name cannot be empty" for a blank name.
  Character(CharacterId id, std::string name, std::vector<std::string> aliases = {},
            std::string role = "", std::string traits = "", std::string note = "",
            std::vector<StoryEvent> story_events = {});

  void add_story_event(StoryEvent event) { cast::add_story_event(story_events, std::move(event)); }
  void remove_story_event(std::string_view event_id) {
    cast::remove_story_event(story_events, event_id);
  }

  CharacterId id;
  std::string name;
  std::vector<std::string> aliases;
  std::string role;  // "主角", ...
  std::string traits;
  std::string note;
  std::vector<StoryEvent> story_events;
};

class RelationshipId {
 public:
  // Throws "Relationship ID cannot be empty" for a blank value.
  explicit RelationshipId(std::string value);
  const std::string& value() const { return value_; }
  const std::string& str() const { return value_; }
  bool operator==(const RelationshipId&) const = default;

 private:
  std::string value_;
};

// An edge of the cast graph.
struct Relationship {
  // Throws "Relationship cannot be between the same character" when source
  // and target are equal.
  Relationship(RelationshipId id, CharacterId source_id, CharacterId target_id,
               std::string label = "", std::string note = "", bool directed = true,
               std::vector<StoryEvent> story_events = {});

  void add_story_event(StoryEvent event) { cast::add_story_event(story_events, std::move(event)); }
  void remove_story_event(std::string_view event_id) {
    cast::remove_story_event(story_events, event_id);
  }

  RelationshipId id;
  CharacterId source_id;
  CharacterId target_id;
  std::string label;  // "师徒", ...
  std::string note;
  bool directed = true;
  std::vector<StoryEvent> story_events;
};

// Aggregate root of one novel's cast graph. Its operations keep character
// and relationship ids unique and the ends of added relationships in the
// graph; a graph assembled from stored data (the public lists) is taken as
// it is. Not thread-safe.
struct CastGraph {
  CastGraph(std::string id, NovelId novel_id, int version = 2)
      : id(std::move(id)), novel_id(std::move(novel_id)), version(version) {}

  // Same id: replaced at its position; else appended.
  void add_character(Character character);
  // Also removes every relationship with it as source or target.
  void remove_character(const CharacterId& id);
  const Character* get_character(const CharacterId& id) const;
  // Throws std::invalid_argument "Source character {id} does not exist" or
  // "Target character {id} does not exist" (source first); then replaces a
  // relationship with the same id in place or appends.
  void add_relationship(Relationship relationship);
  void remove_relationship(const RelationshipId& id);
  const Relationship* get_relationship(const RelationshipId& id) const;
  // Case-insensitive substring search over name, aliases, role, traits, note.
  std::vector<Character> search_characters(std::string_view query) const;
  // Case-insensitive substring search over label and note.
  std::vector<Relationship> search_relationships(std::string_view query) const;

  std::string id;  // "cast_{novel_id}"
  NovelId novel_id;
  int version = 2;  // format version of the graph
  std::vector<Character> characters;
  std::vector<Relationship> relationships;
};

// Store of one cast graph per novel.
class CastRepository {
 public:
  virtual ~CastRepository() = default;
  virtual void save(const CastGraph& graph) = 0;
  virtual std::optional<CastGraph> get_by_novel_id(const NovelId& novel_id) = 0;
  virtual void delete_(const NovelId& novel_id) = 0;
  virtual bool exists(const NovelId& novel_id) = 0;
};

}  // namespace vellumor::domain::cast
