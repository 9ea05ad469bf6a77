/*
 * Keeps the five entry lists of a story bible and guards the uniqueness of ids within each. The
 * public operations hand their list, the entry or id, and a kind name to a few shared templates.
 * Those templates read ids through the entry_id overloads, so one lookup serves types that expose
 * their ids differently. Searches are linear from the front, and a failed check throws before the
 * list is touched.
 */
#include "domain/bible/bible.h"

#include <algorithm>

#include "domain/shared/errors.h"

namespace vellumor::domain::bible {

namespace {

// A new entry type needs its own overload here before the templates below can handle it.
std::string entry_id(const Character& character) { return character.character_id().value(); }
std::string entry_id(const WorldSetting& setting) { return setting.id(); }
std::string entry_id(const Location& location) { return location.id(); }
std::string entry_id(const TimelineNote& note) { return note.id(); }
std::string entry_id(const StyleNote& note) { return note.id(); }

template <class Entry>
auto find_entry(std::vector<Entry>& entries, std::string_view id) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const Entry& entry) { return entry_id(entry) == id; });
}

// `kind` names the entry in the refusals (DuplicateIdError, ChildNotFoundError).
template <class Entry>
void add_entry(std::vector<Entry>& entries, Entry entry, const char* kind) {
  // The id is copied out first because the entry is moved into the list afterwards, while the
  // refusal needs the id as text.
  const std::string id = entry_id(entry);
  if (find_entry(entries, id) != entries.end()) throw DuplicateIdError(kind, id);
  entries.push_back(std::move(entry));
}

template <class Entry>
typename std::vector<Entry>::iterator require_entry(std::vector<Entry>& entries,
                                                    std::string_view id, const char* kind) {
  auto found = find_entry(entries, id);
  if (found == entries.end()) throw ChildNotFoundError(kind, std::string(id));
  return found;
}

template <class Entry>
void remove_entry(std::vector<Entry>& entries, std::string_view id, const char* kind) {
  // require_entry throws for an unknown id, so erase never receives end(), which would be
  // undefined behaviour. Later entries move down one place and keep their order.
  entries.erase(require_entry(entries, id, kind));
}

constexpr const char* kCharacter = "Character";
constexpr const char* kWorldSetting = "World setting";
constexpr const char* kLocation = "Location";
constexpr const char* kTimelineNote = "TimelineNote";
constexpr const char* kStyleNote = "StyleNote";

}  // namespace

Bible::Bible(std::string id, NovelId novel_id)
    : BaseEntity(std::move(id)), novel_id_(std::move(novel_id)) {}

std::string bible_id_for_novel(std::string_view novel_id) {
  // Novel id "n1" gives "n1-bible".
  return std::string(novel_id) + "-bible";
}

void Bible::add_character(Character character) {
  add_entry(characters_, std::move(character), kCharacter);
}
void Bible::remove_character(const CharacterId& id) {
  remove_entry(characters_, id.value(), kCharacter);
}

Character* Bible::get_character(const CharacterId& id) {
  auto found = find_entry(characters_, id.value());
  // The pointer leads into the vector's own storage, so changes made through it reach the bible
  // directly, and a reallocation or erase can leave it dangling.
  return found == characters_.end() ? nullptr : &*found;
}

const Character* Bible::get_character(const CharacterId& id) const {
  // Casting const away lets both overloads share one search. The other overload only reads, and
  // the result becomes pointer-to-const again on return.
  return const_cast<Bible*>(this)->get_character(id);
}

// std::move is only a cast, so the id is still intact while require_entry searches; the contents
// move in the assignment that follows. An unknown id throws before that, leaving the list as it
// was.
void Bible::update_character(Character character) {
  *require_entry(characters_, character.character_id().value(), kCharacter) = std::move(character);
}

void Bible::add_world_setting(WorldSetting setting) {
  add_entry(world_settings_, std::move(setting), kWorldSetting);
}
void Bible::remove_world_setting(std::string_view id) {
  remove_entry(world_settings_, id, kWorldSetting);
}
void Bible::add_location(Location location) {
  add_entry(locations_, std::move(location), kLocation);
}
void Bible::remove_location(std::string_view id) { remove_entry(locations_, id, kLocation); }
void Bible::add_timeline_note(TimelineNote note) {
  add_entry(timeline_notes_, std::move(note), kTimelineNote);
}
void Bible::remove_timeline_note(std::string_view id) {
  remove_entry(timeline_notes_, id, kTimelineNote);
}
void Bible::add_style_note(StyleNote note) { add_entry(style_notes_, std::move(note), kStyleNote); }
void Bible::remove_style_note(std::string_view id) { remove_entry(style_notes_, id, kStyleNote); }

}  // namespace vellumor::domain::bible
