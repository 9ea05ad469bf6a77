/*
 * Finds the ids of a chapter's structure node and of a character by name, and records that the one
 * appears in the other. The lookups return whole optional rows, so the caller takes the id out of
 * the row before passing it to link_character.
 */
#include "infrastructure/persistence/repositories/chapter_appearance_store.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

// Restricted to nodes of type 'chapter', since other nodes of the tree may carry the same number.
// Ordering by rowid makes repeated calls settle on the same node when several match.
std::optional<Row> ChapterAppearanceStore::chapter_node(const std::string& novel_id,
                                                        int chapter_number) {
  return db_.fetch_one(
      "SELECT id FROM story_nodes WHERE novel_id = ? AND node_type = 'chapter' AND number = ? "
      "ORDER BY rowid LIMIT 1",
      nlohmann::json::array({novel_id, chapter_number}));
}

// The name must match exactly as stored; aliases are not consulted.
std::optional<Row> ChapterAppearanceStore::unified_character(const std::string& novel_id,
                                                             const std::string& name) {
  return db_.fetch_one(
      "SELECT id, role FROM unified_characters WHERE novel_id = ? AND name = ? ORDER BY rowid "
      "LIMIT 1",
      nlohmann::json::array({novel_id, name}));
}

std::optional<Row> ChapterAppearanceStore::bible_character(const std::string& novel_id,
                                                           const std::string& name) {
  return db_.fetch_one(
      "SELECT id FROM bible_characters WHERE novel_id = ? AND name = ? ORDER BY rowid LIMIT 1",
      nlohmann::json::array({novel_id, name}));
}

// The element and relation types are fixed to 'character' and 'appears'. When the insert meets an
// existing key it is skipped without an error, so the old row keeps its importance and created_at.
void ChapterAppearanceStore::link_character(const std::string& id,
                                            const std::string& chapter_node_id,
                                            const std::string& element_id,
                                            const std::string& importance,
                                            const std::string& created_at) {
  db_.execute_and_wait(
      "INSERT OR IGNORE INTO chapter_elements (id, chapter_id, element_type, element_id, "
      "relation_type, "
      "importance, created_at) VALUES (?, ?, 'character', ?, 'appears', ?, ?)",
      nlohmann::json::array({id, chapter_node_id, element_id, importance, created_at}));
}

}  // namespace vellumor::persistence
