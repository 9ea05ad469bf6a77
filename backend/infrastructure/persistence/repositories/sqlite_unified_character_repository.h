#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/cast/unified_character.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The canonical character store, table `unified_characters`. Writes follow
// the single-writer rule (off the writer thread they are queued, so a read
// right after may still see the old row). The bible store writes the same
// rows' profile columns directly.
//
// Thread safety: any thread.
class SqliteUnifiedCharacterRepository final : public domain::unified::CharacterRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteUnifiedCharacterRepository(DatabaseConnection& db);

  // Ids are per novel: `get` answers one character with that id in any
  // novel. Throws nlohmann::json::parse_error when a JSON column holds text
  // that is not JSON.
  std::optional<domain::unified::Character> get(const domain::CharacterId& id) override;
  // Whether the novel has a character of that id (its columns unread).
  bool exists_in_novel(const std::string& novel_id, const std::string& character_id);
  // Ordered by name (plain text order). A row that cannot be read is
  // skipped with a warning naming it.
  std::vector<domain::unified::Character> list_by_novel(const std::string& novel_id) override;
  // Inserts; the novel's row of that id gets every column but id, novel_id
  // and created_at. Throws PersistenceQueueNotReady when it cannot be queued.
  void save(const domain::unified::Character& character) override;
  // Deletes the id in every novel; delete_in_novel deletes the novel's own.
  void delete_(const domain::CharacterId& id) override;
  void delete_in_novel(const std::string& novel_id, const std::string& character_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
