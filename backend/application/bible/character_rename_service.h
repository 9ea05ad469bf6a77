#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/persistence/repositories/character_name_store.h"

namespace vellumor::application {

// One renamed character: the name as stored before and the name it takes.
struct CharacterRename {
  std::string old_name;
  std::string new_name;
};

// Carries a character's new name into every store of a novel that keeps the
// name as text rather than as an id: the relationship targets of the bible's
// characters, the knowledge triples (subject and object, from which both
// relation graphs and the knowledge search are read), the narrative and base
// entities, other character rows of the same name and the story-node texts.
// The bible's own character rows are written by the bible save; this runs
// after it.
//
// All renames of one call are written in one SQLite transaction: either every
// store follows the new name or none does. Only rows of the given novel are
// touched. The listeners run after the commit (caches that keep derived
// views); a listener's failure is logged and does not undo the rename.
//
// Thread safety: any thread; built over a database handle that outlives it.
// The statements are CharacterNameStore's.
class CharacterRenameService {
 public:
  using Listener = std::function<void(const std::string& novel_id)>;

  explicit CharacterRenameService(persistence::DatabaseConnection& db,
                                  std::vector<Listener> listeners = {})
      : store_(db), listeners_(std::move(listeners)) {}

  // Pairs with a blank side or equal names are skipped. A swap of two names
  // (甲→乙 and 乙→甲 at once) ends with each store holding the swapped names.
  // Throws the store's error when the transaction fails; nothing is written
  // then.
  void rename(const std::string& novel_id, const std::vector<CharacterRename>& renames);

 private:
  // Immutable after construction.
  persistence::CharacterNameStore store_;
  const std::vector<Listener> listeners_;
};

}  // namespace vellumor::application
