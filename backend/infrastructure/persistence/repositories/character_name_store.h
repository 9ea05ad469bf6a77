#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vellumor::persistence {

class DatabaseConnection;

// The character names a book keeps as text rather than as an id: the
// relationship targets of the bible's characters (both tables), other
// character rows of the same name, the knowledge triples (subject and
// object), the narrative and base entities, and the story-node texts.
//
// Thread safety: any thread (the handle gives each thread its connection).
class CharacterNameStore {
 public:
  // `db` must outlive the store.
  explicit CharacterNameStore(DatabaseConnection& db) : db_(db) {}

  // Renames every pair (old name, new name) in one transaction on the
  // writer and waits for its commit: every store follows or none does. Only
  // rows of `novel_id` are touched; whole-name matches only, except the
  // story-node texts, which are prose and take the name wherever it occurs.
  // REQUIRES: no side of a pair is blank and no pair renames a name to itself.
  // Throws the writer's error; nothing is written then.
  void rename(const std::string& novel_id,
              const std::vector<std::pair<std::string, std::string>>& renames);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
