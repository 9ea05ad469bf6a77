#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/character_state/character_state.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Character states in `character_states`, one row per character and novel,
// the lists as JSON columns. Writes are routed (queued off the writer) and
// stamped with the database's own time; a queued delete answers true.
//
// Thread safety: any thread; holds only the handle.
class SqliteCharacterStateRepository final : public domain::CharacterStateRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteCharacterStateRepository(DatabaseConnection& db);

  void save(const domain::CharacterState& state) override;
  std::optional<domain::CharacterState> get(std::string_view character_id,
                                            std::string_view novel_id) override;
  // Latest updated chapter first.
  std::vector<domain::CharacterState> get_by_novel(std::string_view novel_id) override;
  std::vector<domain::CharacterState> get_characters_with_active_scars(
      std::string_view novel_id) override;
  bool delete_(std::string_view character_id, std::string_view novel_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
