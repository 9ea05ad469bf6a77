#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/bible/bible_entries.h"
#include "domain/bible/character_importance.h"
#include "domain/bible/relationship.h"
#include "domain/shared/base_entity.h"

namespace vellumor::domain::bible {

// A novel's bible characters filed by importance, with their activity, and
// the selection of the characters that enter a chapter context within a
// token budget. Held in memory only; not thread-safe.
//
// Ownership: the registry keeps its own copies of the registered characters.
class CharacterRegistry : public BaseEntity {
 public:
  CharacterRegistry(std::string id, std::string novel_id);

  const std::string& novel_id() const { return novel_id_; }

  // Appends the character to the level's list (no duplicate test), gives it
  // fresh metrics and indexes it by id.
  void register_character(const Character& character, CharacterImportance level);
  // Moves the character from the first level list that holds it to the end of
  // `level`'s list. Throws std::invalid_argument "Character {id} not found"
  // for an id never registered.
  void update_importance(const CharacterId& id, CharacterImportance level);
  // Unregistered ids change nothing.
  void update_activity(const CharacterId& id, int chapter_number, int dialogue_count = 0);
  std::vector<Character> get_characters_by_importance(CharacterImportance level) const;
  // Registered characters active since the chapter, in registration order.
  std::vector<Character> get_active_characters(int chapter_number) const;
  const ActivityMetrics* activity(const CharacterId& id) const;
  // The registry keeps a copy of the graph.
  void set_relationship_graph(RelationshipGraph graph);

  // Mentioned characters, then the protagonist, major and important
  // supporting lists, then one step of relationship expansion (through
  // `graph`, else the registry's own); sorted by level priority, appearance
  // count descending and name; then walked against the budget, stopping at
  // the first character that does not fit.
  std::vector<Character> get_characters_for_context(const std::string& outline, int token_limit,
                                                    const RelationshipGraph* graph = nullptr) const;

 private:
  struct LevelList {
    CharacterImportance level;
    std::vector<Character> characters;
  };
  struct Entry {
    Character character;
    ActivityMetrics metrics;
  };
  const LevelList* level_list(CharacterImportance level) const;
  std::optional<CharacterImportance> level_of(const CharacterId& id) const;
  const Entry* entry(const CharacterId& id) const;
  Entry* entry(const CharacterId& id);

  std::string novel_id_;
  std::vector<LevelList> levels_;  // in the order the levels were first used
  std::vector<Entry> index_;       // registration order
  std::optional<RelationshipGraph> graph_;
};

// One candidate of appearance scheduling.
struct AppearanceCandidate {
  Character character;
  CharacterImportance importance;
  ActivityMetrics activity;
};

// Picks the characters of a chapter: those whose name the outline mentions,
// in input order, then the others by level priority, appearance count
// descending and last appearance descending; at most `max_characters`.
class AppearanceScheduler {
 public:
  static std::vector<Character> schedule_appearances(
      const std::string& outline, const std::vector<AppearanceCandidate>& entries,
      int max_characters);
};

}  // namespace vellumor::domain::bible
