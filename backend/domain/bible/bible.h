#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/bible/bible_entries.h"
#include "domain/shared/base_entity.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain::bible {

// The story bible of one novel: characters, world settings, locations,
// timeline notes (in timeline order) and style notes, each list in insertion
// order with unique ids.
//
// Ownership: the bible owns its entries by value. The list accessors give a
// read-only view (add and remove go through the operations below, which keep
// the ids unique). To change an entry in place take the bible's own object
// with get_character() (a borrow, valid until the next add or remove of a
// character), or replace it whole with update_character(); then save the
// bible. Copies taken from a list never write back.
//
// Every failing operation throws InvalidOperationError and leaves the bible
// unchanged. Adding a location does not run the forest check.
class Bible : public BaseEntity {
 public:
  Bible(std::string id, NovelId novel_id);

  const NovelId& novel_id() const { return novel_id_; }

  const std::vector<Character>& characters() const { return characters_; }
  const std::vector<WorldSetting>& world_settings() const { return world_settings_; }
  const std::vector<Location>& locations() const { return locations_; }
  const std::vector<TimelineNote>& timeline_notes() const { return timeline_notes_; }
  const std::vector<StyleNote>& style_notes() const { return style_notes_; }

  // Each add throws DuplicateIdError (kind, id) for an id the list holds;
  // each remove and update ChildNotFoundError (kind, id) for one it lacks.
  // The kinds: "Character", "World setting", "Location", "TimelineNote",
  // "StyleNote".
  void add_character(Character character);
  void remove_character(const CharacterId& id);
  // The bible's own character, or nullptr.
  Character* get_character(const CharacterId& id);
  const Character* get_character(const CharacterId& id) const;
  // Replaces the character with the same id at its position.
  void update_character(Character character);

  void add_world_setting(WorldSetting setting);
  void remove_world_setting(std::string_view setting_id);
  void add_location(Location location);
  void remove_location(std::string_view location_id);
  void add_timeline_note(TimelineNote note);
  void remove_timeline_note(std::string_view note_id);
  void add_style_note(StyleNote note);
  void remove_style_note(std::string_view note_id);

 private:
  NovelId novel_id_;
  std::vector<Character> characters_;
  std::vector<WorldSetting> world_settings_;
  std::vector<Location> locations_;
  std::vector<TimelineNote> timeline_notes_;
  std::vector<StyleNote> style_notes_;
};

// The id a book's bible is made with, by the author or by the system: a book
// has one bible, and every path that makes it names it so.
std::string bible_id_for_novel(std::string_view novel_id);

}  // namespace vellumor::domain::bible
