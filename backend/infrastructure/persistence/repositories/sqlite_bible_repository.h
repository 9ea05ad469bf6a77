#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/bible/bible_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Story bibles over the bible tables, with their characters in
// `unified_characters`, the canonical character store that other subsystems
// also write (role, faction, emotional arc, state summary, last chapter).
//
// A save is one transaction on the calling thread's own connection (outside
// the persistence queue, like the story node store): the bible row is
// upserted, the bible's own lists are written again, the characters' profile
// columns are upserted and only characters that a bible save wrote and that
// are no longer in the bible are deleted, so characters other subsystems
// registered, and what they wrote into a character row, survive. Every entry
// is keyed by (novel, id): another book's entry of the same id is never touched.
// A failing save rolls back whole and throws.
//
// Reads never lose a bible to one bad row: a row its entity refuses is
// repaired (a world-setting type outside the three, a reveal chapter below
// 1) or skipped, with a warning naming the bible and the row, and the rest
// is returned. Lists come back ordered by id, timeline notes by position,
// each character's relationships in the order they were saved.
//
// Thread safety: any thread; each uses its own connection of the handle.
class SqliteBibleRepository final : public domain::bible::BibleRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteBibleRepository(DatabaseConnection& db);

  // Throws SqliteError for database failures; nothing is written then.
  void save(const domain::bible::Bible& bible) override;
  std::optional<domain::bible::Bible> get_by_id(std::string_view bible_id) override;
  std::optional<domain::bible::Bible> get_by_novel_id(const domain::NovelId& novel_id) override;
  void delete_(std::string_view bible_id) override;
  bool exists(std::string_view bible_id) override;
  // Read from the name index alone.
  std::vector<std::string> character_names(const domain::NovelId& novel_id) override;
  // One indexed look-up.
  bool has_timeline_note(const domain::NovelId& novel_id, std::string_view time_point,
                         std::string_view event) override;
  // One transaction of the new rows (and the bible row's stamp): the notes
  // go after the highest position, the characters in with the bible's
  // ownership.
  void append(const domain::NovelId& novel_id,
              const std::vector<domain::bible::Character>& characters,
              const std::vector<domain::bible::TimelineNote>& notes) override;
  // True when the novel has a bible row.
  bool exists_for_novel(std::string_view novel_id);
  // The novels that have a bible row, in one query whatever their number.
  std::set<std::string> novels_with_bible();

  // Updates one character's voice anchors through the single-writer rule.
  // Throws EntityNotFoundError ("Character", "{novel_id}/{character_id}")
  // when the novel has no such character.
  void update_character_anchors(const std::string& novel_id, const std::string& character_id,
                                const std::string& mental_state, const std::string& verbal_tic,
                                const std::string& idle_behavior);

 private:
  std::optional<domain::bible::Bible> assemble(const std::string& bible_id,
                                               const std::string& novel_id);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
