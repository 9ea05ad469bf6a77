/*
 * Keeps one bridge text per book and chapter number, stored and returned as it is, without parsing
 * the JSON.
 */
#include "infrastructure/persistence/repositories/chapter_bridge_store.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

// A replace removes the old row and inserts a new one, so created_at becomes the time of the
// latest save.
void ChapterBridgeStore::save(const std::string& novel_id, int chapter_number,
                              const std::string& bridge_data, const std::string& created_at) {
  db_.execute_and_wait(
      "INSERT OR REPLACE INTO chapter_bridges (novel_id, chapter_number, bridge_data, created_at) "
      "VALUES (?, ?, ?, ?)",
      nlohmann::json::array({novel_id, chapter_number, bridge_data, created_at}));
}

// The bridge's creation time is not selected.
std::optional<Row> ChapterBridgeStore::find(const std::string& novel_id, int chapter_number) {
  return db_.fetch_one(
      "SELECT bridge_data FROM chapter_bridges WHERE novel_id = ? AND chapter_number = ?",
      nlohmann::json::array({novel_id, chapter_number}));
}

}  // namespace vellumor::persistence
