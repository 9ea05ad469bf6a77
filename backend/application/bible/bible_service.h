#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/bible/bible.h"

namespace vellumor::domain {
class NovelRepository;
namespace bible {
class BibleRepository;
}
}  // namespace vellumor::domain

namespace vellumor::application {

class BibleLocationTripleSyncService;
class CharacterRenameService;

// The use cases of a novel's story bible. Each operation reads the whole
// aggregate, changes it, saves it and keeps the location triples in step;
// results are bible records (bible_records.h). The unified character rows
// are written by the SQLite bible store inside its save transaction.
//
// A novel's read-modify-write runs under that novel's lock (process-wide),
// so two concurrent edits of one bible never lose each other's changes.
//
// Errors: EntityNotFoundError ("Novel", id) for a change to a book that
// does not exist (a book's first change makes its bible), ("Bible", "for
// novel {id}") where a stored bible is needed and none is; DuplicateIdError
// for duplicate ids; std::invalid_argument for entity and location-forest
// rules.
//
// Thread safety: any thread; built per use over collaborators that outlive it.
class BibleService {
 public:
  struct Collaborators {
    domain::bible::BibleRepository& bibles;
    domain::NovelRepository* novels = nullptr;  // the book must exist
    BibleLocationTripleSyncService* location_sync = nullptr;
    CharacterRenameService* renames = nullptr;  // carries a changed name into the other stores
  };

  explicit BibleService(Collaborators collaborators) : c_(collaborators) {}

  // A novel that already has a bible keeps it: the stored one is returned.
  // Throws domain::NovelNotFoundError for a book that does not exist and
  // domain::IdTakenError when another book's bible holds `bible_id`.
  nlohmann::ordered_json create_bible(const std::string& bible_id, const std::string& novel_id);
  // `fields`: id, name, description, relationships and any further
  // character field (absent ones take the record defaults).
  nlohmann::ordered_json add_character(const std::string& novel_id,
                                       const nlohmann::ordered_json& fields);
  // add_character, or overwrite every field of the existing character (a new
  // name is carried into the other stores as in update_bible).
  nlohmann::ordered_json upsert_character(const std::string& novel_id,
                                          const nlohmann::ordered_json& fields);
  // The character's record after the update.
  nlohmann::ordered_json update_character_voice_anchors(const std::string& novel_id,
                                                        const std::string& character_id,
                                                        const std::string& mental_state,
                                                        const std::string& verbal_tic,
                                                        const std::string& idle_behavior);
  // One "- name 心理状态：… 口头禅：… 待机动作/小动作：…" line per character
  // with a voice anchor; empty without a bible.
  std::string build_character_voice_anchor_section(const std::string& novel_id);

  nlohmann::ordered_json add_world_setting(const std::string& novel_id,
                                           const std::string& setting_id, const std::string& name,
                                           const std::string& description,
                                           const std::string& setting_type);
  // A blank parent makes a root; connections are not stored.
  nlohmann::ordered_json add_location(const std::string& novel_id, const std::string& location_id,
                                      const std::string& name, const std::string& description,
                                      const std::string& location_type,
                                      const std::vector<std::string>& connections = {},
                                      const std::optional<std::string>& parent_id = std::nullopt);
  nlohmann::ordered_json add_timeline_note(const std::string& novel_id, const std::string& note_id,
                                           const std::string& event, const std::string& time_point,
                                           const std::string& description);
  nlohmann::ordered_json add_style_note(const std::string& novel_id, const std::string& note_id,
                                        const std::string& category, const std::string& content);

  std::optional<nlohmann::ordered_json> get_bible_by_novel(const std::string& novel_id);
  // Runs `step` holding the novel's bible lock: a read-merge-write made of
  // this service's operations inside `step` is one change for every other
  // writer of that bible. `step` runs on the calling thread; what it throws
  // passes through.
  void run_exclusive(const std::string& novel_id, const std::function<void()>& step);
  // The stored aggregate itself (for readers that need the entity).
  std::optional<domain::bible::Bible> load_bible(const std::string& novel_id);
  // The stored bible, or a new empty "{novel_id}-bible" for an existing
  // novel; EntityNotFoundError ("Novel", id) otherwise.
  nlohmann::ordered_json ensure_bible_for_novel(const std::string& novel_id);
  // The same for a reader: the empty bible of a book without one is
  // answered, not stored (the first change stores it).
  nlohmann::ordered_json read_bible_for_novel(const std::string& novel_id);

  // Replaces the whole content from item maps. Character fields after
  // "relationships" that are absent or null keep the stored value of the
  // same id. The locations are checked as a forest before anything is saved.
  // A character whose id is stored under another name is renamed: every
  // store that names it follows (CharacterRenameService), and the answer
  // shows the relationships as stored after that.
  nlohmann::ordered_json update_bible(const std::string& novel_id,
                                      const nlohmann::ordered_json& characters,
                                      const nlohmann::ordered_json& world_settings,
                                      const nlohmann::ordered_json& locations,
                                      const nlohmann::ordered_json& timeline_notes,
                                      const nlohmann::ordered_json& style_notes);

 private:
  domain::bible::Bible require_bible(const std::string& novel_id);
  // The stored bible, or a new empty "{novel_id}-bible" of an existing book
  // that the change's save then stores: an add or a bulk update makes the
  // bible, so that no read need make it first.
  domain::bible::Bible bible_to_change(const std::string& novel_id);
  void sync_locations(const domain::bible::Bible& bible);
  // Runs the rename service over the renamed characters (nothing without
  // one). Called under the novel's lock, after the bible is saved.
  void propagate_renames(const std::string& novel_id,
                         const std::vector<std::pair<std::string, std::string>>& pairs);

  Collaborators c_;
};

}  // namespace vellumor::application
