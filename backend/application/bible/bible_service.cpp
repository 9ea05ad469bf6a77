/*
 * Reads, changes and saves the bible of one novel as a whole and returns it as a JSON record.
 * Operations that write take the novel's lock, load the stored bible, change the copy in memory
 * and save it, so an error before the save leaves the store as it was. Location sync and renaming
 * in the other stores run after the save, still under the lock, and only if those helpers are
 * present. Plain reads take no lock. A novel without a bible gets an empty one in memory, which is
 * stored only when a writing operation saves it.
 */
#include "application/bible/bible_service.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "application/bible/bible_records.h"
#include "application/bible/character_rename_service.h"
#include "application/bible/location_triple_sync.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/threads/keyed_locks.h"
#include "domain/bible/bible_repository.h"
#include "domain/bible/location_forest.h"
#include "domain/novel/novel_repository.h"
#include "domain/shared/errors.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"

namespace vellumor::application {

namespace {

using domain::bible::Bible;
using nlohmann::ordered_json;

// Start of the message the author sees when a rename did not reach the other stores. The cause is
// appended directly after it, which is why it ends in a colon.
constexpr const char* kRenameSyncFailed =
    "人物新名已写入设定，但未能同步到关系、知识库与图谱（旧名仍留在那里）；请稍后再保存一次。原因"
    "：";

// One lock per novel for the read-modify-write of its bible. Recursive, so a
// caller's exclusive step (run_exclusive) can use the service's own
// operations, which take the lock again.
threads::KeyedLocks<std::recursive_mutex>::Guard novel_lock(const std::string& novel_id) {
  static auto* locks =
      new threads::KeyedLocks<std::recursive_mutex>();  // outlives threads still at work at exit
  // The lock is held as long as the returned guard lives, so callers must keep it in a named
  // variable; a temporary would release it at once. The table is static, so all service objects in
  // the process share the same locks.
  return locks->lock(novel_id);
}

// Reads a field as text: absent and null give an empty string, and a number such as 7 gives the
// text 7. Absent and empty cannot be told apart afterwards.
std::string text_at(const ordered_json& item, const char* key) {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Makes every way of saying "no parent" the same: null, a value that is not a string and a blank
// string all give nothing. Other ids are trimmed, so " loc1 " becomes "loc1".
std::optional<std::string> parent_of(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string parent = text::strip(value.get<std::string>());
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Only the profile falls back to the base. Name, description and relationships come from the
// fields alone, so leaving them out empties them; relationships that are not an array count as
// none.
domain::bible::Character character_from(const ordered_json& fields,
                                        const domain::bible::CharacterProfile& base = {}) {
  std::vector<domain::bible::RelationshipEntry> relationships;
  const auto listed = fields.find("relationships");
  if (listed != fields.end() && listed->is_array())
    relationships.assign(listed->begin(), listed->end());
  return domain::bible::Character(domain::CharacterId(text_at(fields, "id")),
                                  text_at(fields, "name"), text_at(fields, "description"),
                                  std::move(relationships),
                                  bible_records::profile_over(fields, base));
}

// Reduces the locations to the id and parent pairs that the forest check reads, in the same form
// update_bible builds from its request.
ordered_json forest_of(const Bible& bible) {
  ordered_json list = ordered_json::array();
  for (const auto& location : bible.locations()) {
    list.push_back({{"id", location.id()},
                    {"parent_id",
                     location.parent_id() ? ordered_json(*location.parent_id()) : ordered_json()}});
  }
  return list;
}

// Upper and lower case do not matter, but white space does, so callers trim the state first.
bool is_neutral(const std::string& mental_state) {
  return mental_state.empty() || text::ascii_lower(mental_state) == "normal";
}

}  // namespace

// For operations that make sense only on a stored bible: throws instead of starting a new one.
Bible BibleService::require_bible(const std::string& novel_id) {
  auto bible = c_.bibles.get_by_novel_id(domain::NovelId(novel_id));
  if (!bible) throw domain::BibleNotFoundError(novel_id);
  return std::move(*bible);
}

// For operations that may be the first to write. A new bible exists only in memory until the
// caller saves it, and callers hold the novel's lock from here to that save.
Bible BibleService::bible_to_change(const std::string& novel_id) {
  if (auto bible = c_.bibles.get_by_novel_id(domain::NovelId(novel_id))) return std::move(*bible);
  // Without the novel store nobody can tell whether the novel exists, so no new bible is started.
  if (c_.novels == nullptr) throw domain::BibleNotFoundError(novel_id);
  if (!c_.novels->exists(domain::NovelId(novel_id)))
    throw domain::EntityNotFoundError("Novel", novel_id);
  return Bible(novel_id + "-bible", domain::NovelId(novel_id));
}

std::optional<Bible> BibleService::load_bible(const std::string& novel_id) {
  return c_.bibles.get_by_novel_id(domain::NovelId(novel_id));
}

// Hands over the complete list of locations, not just the changed ones, with trimmed texts. Called
// after the save, so what is passed on matches the stored bible.
void BibleService::sync_locations(const Bible& bible) {
  if (c_.location_sync == nullptr) return;
  ordered_json list = ordered_json::array();
  for (const auto& location : bible.locations()) {
    list.push_back(
        {{"id", text::strip(location.id())},
         {"name", text::strip(location.name())},
         {"parent_id", location.parent_id() ? ordered_json(*location.parent_id()) : ordered_json()},
         {"type", text::strip(location.location_type())}});
  }
  c_.location_sync->sync_from_locations(bible.novel_id().value(), list);
}

ordered_json BibleService::create_bible(const std::string& bible_id, const std::string& novel_id) {
  // Covers the check and the save together. Otherwise two callers could both find no bible, and
  // the second save could replace what the first had stored.
  const auto lock = novel_lock(novel_id);
  // Creating over an existing bible would lose its content.
  if (auto existing = c_.bibles.get_by_novel_id(domain::NovelId(novel_id)))
    return bible_records::bible(*existing);
  // A bible belongs to a book the author made; nothing is stored for a name
  // that is no book (it would slip past the rules for book ids).
  if (c_.novels != nullptr && !c_.novels->exists(domain::NovelId(novel_id))) {
    throw domain::NovelNotFoundError(novel_id);
  }
  Bible bible(bible_id, domain::NovelId(novel_id));
  c_.bibles.save(bible);  // refuses an id that another book's bible holds
  return bible_records::bible(bible);
}

ordered_json BibleService::add_character(const std::string& novel_id, const ordered_json& fields) {
  // Held from load to save: if two calls loaded the same bible, each would add its own character
  // and the later save would drop the other's.
  const auto lock = novel_lock(novel_id);
  Bible bible = bible_to_change(novel_id);
  bible.add_character(character_from(fields));
  c_.bibles.save(bible);
  return bible_records::bible(bible);
}

// Replaces the character with the same id or adds a new one. The profile is built from the fields
// and the defaults alone; stored values are not filled in as they are in update_bible.
ordered_json BibleService::upsert_character(const std::string& novel_id,
                                            const ordered_json& fields) {
  const auto lock = novel_lock(novel_id);
  Bible bible = bible_to_change(novel_id);
  domain::bible::Character character = character_from(fields);
  std::vector<std::pair<std::string, std::string>> renames;
  if (const auto* previous = bible.get_character(character.character_id())) {
    // Both names are copied before the update, which overwrites the character that previous points
    // to and moves the new one away.
    renames.emplace_back(previous->name, character.name);
    bible.update_character(std::move(character));
  } else {
    bible.add_character(std::move(character));
  }
  c_.bibles.save(bible);
  propagate_renames(novel_id, renames);
  // Renaming may have changed the stored bible, for instance where another character's
  // relationships name this one, so the copy in memory can be out of date and is read again.
  if (!renames.empty() && c_.renames != nullptr) bible = require_bible(novel_id);
  return bible_records::bible(bible);
}

ordered_json BibleService::update_character_voice_anchors(const std::string& novel_id,
                                                          const std::string& character_id,
                                                          const std::string& mental_state,
                                                          const std::string& verbal_tic,
                                                          const std::string& idle_behavior) {
  const auto lock = novel_lock(novel_id);
  // An empty state is stored as NORMAL. The other two texts are stored as given, so an empty one
  // clears the old value.
  const std::string state = mental_state.empty() ? "NORMAL" : mental_state;
  Bible bible = require_bible(novel_id);
  domain::bible::Character* character = bible.get_character(domain::CharacterId(character_id));
  if (character == nullptr) throw domain::EntityNotFoundError("Character", character_id);
  // The pointer leads into the local bible, so these assignments change what the save below writes
  // and what the returned record shows.
  character->profile.mental_state = state;
  character->profile.verbal_tic = verbal_tic;
  character->profile.idle_behavior = idle_behavior;
  c_.bibles.save(bible);
  return bible_records::character(*character);
}

// Builds one line per character that has something to report, for example "- Lin 口头禅：哼" for a
// neutral state and a single verbal tic. The result is empty when there is no bible or no such
// character.
std::string BibleService::build_character_voice_anchor_section(const std::string& novel_id) {
  const auto bible = load_bible(novel_id);
  if (!bible) return "";
  std::string section;
  for (const auto& character : bible->characters()) {
    const std::string state = text::strip(character.profile.mental_state);
    const std::string tic = text::strip(character.profile.verbal_tic);
    const std::string idle = text::strip(character.profile.idle_behavior);
    // A neutral state alone is no reason for a line; without this check such characters would
    // appear as a bare name.
    if (tic.empty() && idle.empty() && is_neutral(state)) continue;
    std::string line = "- " + character.name;
    if (!is_neutral(state)) line += " 心理状态：" + state;
    if (!tic.empty()) line += " 口头禅：" + tic;
    if (!idle.empty()) line += " 待机动作/小动作：" + idle;
    // The line break goes before every line but the first, so the section does not end in one.
    if (!section.empty()) section += "\n";
    section += line;
  }
  return section;
}

ordered_json BibleService::add_world_setting(const std::string& novel_id,
                                             const std::string& setting_id, const std::string& name,
                                             const std::string& description,
                                             const std::string& setting_type) {
  const auto lock = novel_lock(novel_id);
  Bible bible = bible_to_change(novel_id);
  bible.add_world_setting(domain::bible::WorldSetting(setting_id, name, description, setting_type));
  c_.bibles.save(bible);
  return bible_records::bible(bible);
}

ordered_json BibleService::add_location(const std::string& novel_id, const std::string& location_id,
                                        const std::string& name, const std::string& description,
                                        const std::string& location_type,
                                        const std::vector<std::string>& connections,
                                        const std::optional<std::string>& parent_id) {
  const auto lock = novel_lock(novel_id);
  Bible bible = bible_to_change(novel_id);
  // Goes through parent_of so that a blank parent id means a location at the root, just as in the
  // bulk update.
  const auto parent = parent_id ? parent_of(ordered_json(*parent_id)) : std::nullopt;
  bible.add_location(
      domain::bible::Location(location_id, name, description, location_type, connections, parent));
  // The check needs the whole tree including the new location, so it runs after the add, but
  // before the save so that a refused tree is not stored. Its result is not read: a refusal has to
  // arrive as an exception.
  domain::bible::validate_location_forest(forest_of(bible));
  c_.bibles.save(bible);
  sync_locations(bible);
  return bible_records::bible(bible);
}

ordered_json BibleService::add_timeline_note(const std::string& novel_id,
                                             const std::string& note_id, const std::string& event,
                                             const std::string& time_point,
                                             const std::string& description) {
  const auto lock = novel_lock(novel_id);
  Bible bible = bible_to_change(novel_id);
  bible.add_timeline_note(domain::bible::TimelineNote(note_id, event, time_point, description));
  c_.bibles.save(bible);
  return bible_records::bible(bible);
}

ordered_json BibleService::add_style_note(const std::string& novel_id, const std::string& note_id,
                                          const std::string& category, const std::string& content) {
  const auto lock = novel_lock(novel_id);
  Bible bible = bible_to_change(novel_id);
  bible.add_style_note(domain::bible::StyleNote(note_id, category, content));
  c_.bibles.save(bible);
  return bible_records::bible(bible);
}

// Runs the step on the calling thread while other writers of this novel wait. The lock can be
// taken again only by the same thread, so a step that waits for another thread to change this
// novel's bible would block forever. An exception from the step passes on and releases the lock.
void BibleService::run_exclusive(const std::string& novel_id, const std::function<void()>& step) {
  const auto lock = novel_lock(novel_id);
  step();
}

std::optional<ordered_json> BibleService::get_bible_by_novel(const std::string& novel_id) {
  const auto bible = load_bible(novel_id);
  if (!bible) return std::nullopt;
  return bible_records::bible(*bible);
}

// Shows an empty bible for a novel that has none yet, without storing it, so merely looking at a
// novel leaves no trace in the store.
ordered_json BibleService::read_bible_for_novel(const std::string& novel_id) {
  if (auto stored = get_bible_by_novel(novel_id)) return *stored;
  if (c_.novels == nullptr) throw domain::BibleNotFoundError(novel_id);
  if (!c_.novels->exists(domain::NovelId(novel_id)))
    throw domain::EntityNotFoundError("Novel", novel_id);
  return bible_records::bible(Bible(novel_id + "-bible", domain::NovelId(novel_id)));
}

ordered_json BibleService::ensure_bible_for_novel(const std::string& novel_id) {
  if (auto stored = get_bible_by_novel(novel_id)) return *stored;
  if (c_.novels == nullptr) throw domain::BibleNotFoundError(novel_id);
  if (!c_.novels->exists(domain::NovelId(novel_id)))
    throw domain::EntityNotFoundError("Novel", novel_id);
  // The look above was made without the lock, so another caller may have created the bible
  // meanwhile. create_bible looks again under the lock and then returns that one.
  return create_bible(domain::bible::bible_id_for_novel(novel_id), novel_id);
}

// Replaces the whole content: the new bible holds only what the five lists name, so an item left
// out of its list is gone from it. The stored bible is kept beside it to fill in profile fields
// and to detect renames.
ordered_json BibleService::update_bible(const std::string& novel_id, const ordered_json& characters,
                                        const ordered_json& world_settings,
                                        const ordered_json& locations,
                                        const ordered_json& timeline_notes,
                                        const ordered_json& style_notes) {
  std::vector<std::pair<std::string, std::string>> renames;
  ordered_json record;
  {
    const auto lock = novel_lock(novel_id);
    Bible stored = bible_to_change(novel_id);
    ordered_json forest = ordered_json::array();
    for (const auto& item : locations) {
      forest.push_back({{"id", item.value("id", ordered_json(""))},
                        {"parent_id", item.value("parent_id", ordered_json())}});
    }
    // The requested tree is checked before anything is built, so a bad one is refused with nothing
    // changed.
    domain::bible::validate_location_forest(forest);

    // Starts empty but keeps the stored ids, so the save concerns the same bible.
    Bible bible(stored.id(), stored.novel_id());
    for (const auto& item : characters) {
      const domain::bible::Character* previous =
          stored.get_character(domain::CharacterId(text_at(item, "id")));
      // A known character keeps the profile values the item does not mention: an item with only
      // id, name and age changes the age and keeps the stored gender.
      domain::bible::Character character =
          character_from(item, previous ? previous->profile : domain::bible::CharacterProfile{});
      if (previous != nullptr) {
        const std::string old_name = text::strip(previous->name);
        const std::string new_name = text::strip(character.name);
        // Trimmed names are compared, so a change of outer spaces is no rename. An empty name on
        // either side is left out, as there would be nothing to look for or nothing to put in its
        // place.
        if (!old_name.empty() && !new_name.empty() && old_name != new_name)
          renames.emplace_back(old_name, new_name);
      }
      // The bulk form may list an id twice; the later item wins.
      if (bible.get_character(character.character_id()) != nullptr) {
        bible.update_character(std::move(character));
      } else {
        bible.add_character(std::move(character));
      }
    }
    for (const auto& item : world_settings) {
      const std::string id = text_at(item, "id");
      // As with characters, the later of two items with one id wins: the earlier is removed before
      // the new one is added. Timeline and style notes below follow the same rule.
      if (std::any_of(bible.world_settings().begin(), bible.world_settings().end(),
                      [&](const auto& setting) { return setting.id() == id; }))
        bible.remove_world_setting(id);
      bible.add_world_setting(domain::bible::WorldSetting(
          id, text_at(item, "name"), text_at(item, "description"), text_at(item, "setting_type")));
    }
    for (const auto& item : locations) {
      // A place renamed under its id is renamed wherever its name is kept as
      // text (the knowledge facts, the outline), like a character.
      const std::string location_id = text_at(item, "id");
      // Compares with the stored locations, not the ones being built, since only they still carry
      // the old name.
      for (const auto& previous : stored.locations()) {
        if (previous.id() != location_id) continue;
        const std::string old_name = text::strip(previous.name());
        const std::string new_name = text::strip(text_at(item, "name"));
        if (!old_name.empty() && !new_name.empty() && old_name != new_name)
          renames.emplace_back(old_name, new_name);
      }
      bible.add_location(domain::bible::Location(
          text_at(item, "id"), text_at(item, "name"), text_at(item, "description"),
          text_at(item, "location_type"), {}, parent_of(item.value("parent_id", ordered_json()))));
    }
    for (const auto& item : timeline_notes) {
      const std::string id = text_at(item, "id");
      if (std::any_of(bible.timeline_notes().begin(), bible.timeline_notes().end(),
                      [&](const auto& note) { return note.id() == id; }))
        bible.remove_timeline_note(id);
      bible.add_timeline_note(domain::bible::TimelineNote(
          id, text_at(item, "event"), text_at(item, "time_point"), text_at(item, "description")));
    }
    for (const auto& item : style_notes) {
      const std::string id = text_at(item, "id");
      if (std::any_of(bible.style_notes().begin(), bible.style_notes().end(),
                      [&](const auto& note) { return note.id() == id; }))
        bible.remove_style_note(id);
      bible.add_style_note(
          domain::bible::StyleNote(id, text_at(item, "category"), text_at(item, "content")));
    }
    // The order matters: the new names must be stored before the rename service runs, and the
    // record is taken last so that it shows the service's changes. The lock is held throughout, so
    // no other writer of this service comes in between.
    c_.bibles.save(bible);
    sync_locations(bible);
    propagate_renames(novel_id, renames);
    // Other characters' relationships may have named the old name.
    record = bible_records::bible(
        renames.empty() || c_.renames == nullptr ? bible : require_bible(novel_id));
  }
  return record;
}

// Passes all pairs on in one call. Without pairs or without a rename service it does nothing, and
// the bible alone carries the new names.
void BibleService::propagate_renames(
    const std::string& novel_id, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty() || c_.renames == nullptr) return;
  std::vector<CharacterRename> renames;
  for (const auto& [old_name, new_name] : pairs) renames.push_back({old_name, new_name});
  // A failure passes on: the bible already holds the new name, and the
  // author must learn that the other stores still hold the old one.
  try {
    c_.renames->rename(novel_id, renames);
  } catch (const std::exception& error) {
    // The log gets the plain cause and the novel id, while the author gets the explaining text
    // followed by the cause. The save is not undone.
    spdlog::error("人物改名同步失败 novel={}: {}", novel_id, error.what());
    throw vellumor::text::RuntimeError(std::string(kRenameSyncFailed) +
                                       vellumor::text::error_text(error));
  }
}

}  // namespace vellumor::application
