/*
 * Reads and updates the parts of the story tables that hold memory: emotion ledgers on
 * checkpoints, the cast, the openings of recent chapters and the status of foreshadows. A ledger
 * can be reached through the story's head or through its newest active checkpoint, and these may
 * be different rows. Each function is a single statement, and the updates report nothing when no
 * row matches.
 */
#include "infrastructure/persistence/repositories/kernel_memory_rows.h"

namespace vellumor::persistence {

// The inner join gives no row when the story has no head, when the checkpoint it names does not
// exist, or when that checkpoint is inactive.
std::optional<Row> head_emotion_ledger(SqliteConnection& connection, const std::string& story_id) {
  return connection
      .execute(
          "SELECT c.emotion_ledger FROM checkpoint_heads h JOIN checkpoints c ON c.id = "
          "h.checkpoint_id WHERE h.story_id = ? AND c.is_active = 1",
          nlohmann::json::array({story_id}))
      .fetchone();
}

// Does not look at the head: if the head was set back to an older checkpoint, this still returns
// the ledger of the newer one.
std::optional<Row> newest_emotion_ledger(SqliteConnection& connection,
                                         const std::string& story_id) {
  return connection
      .execute(
          "SELECT emotion_ledger FROM checkpoints WHERE story_id = ? AND is_active = 1 "
          "ORDER BY created_at DESC, rowid DESC LIMIT 1",
          nlohmann::json::array({story_id}))
      .fetchone();
}

// Filters and sorts exactly as newest_emotion_ledger does, so both pick the same row as long as no
// write falls between them. Keep the two queries in step.
std::optional<Row> newest_checkpoint_id(SqliteConnection& connection, const std::string& story_id) {
  return connection
      .execute(
          "SELECT id FROM checkpoints WHERE story_id = ? AND is_active = 1 "
          "ORDER BY created_at DESC, rowid DESC LIMIT 1",
          nlohmann::json::array({story_id}))
      .fetchone();
}

// Overwrites the whole ledger, also on an inactive checkpoint, since the id is the only condition.
void set_checkpoint_emotion_ledger(SqliteConnection& connection, const std::string& checkpoint_id,
                                   const std::string& ledger) {
  connection.execute("UPDATE checkpoints SET emotion_ledger = ? WHERE id = ?",
                     nlohmann::json::array({ledger, checkpoint_id}));
}

Rows story_cast(SqliteConnection& connection, const std::string& story_id) {
  return connection
      .execute(
          "SELECT character_id, character_name FROM story_characters WHERE story_id = ? ORDER BY "
          "rowid",
          nlohmann::json::array({story_id}))
      .fetchall();
}

// With before_number 10 and count 3, chapters 9, 8 and 7 come back in that order, if they exist.
// head_chars is bound first because its placeholder stands in the select list, ahead of those in
// the WHERE clause.
Rows recent_chapter_heads(SqliteConnection& connection, const std::string& novel_id,
                          int before_number, int head_chars, int count) {
  return connection
      .execute(
          "SELECT number, title, substr(content, 1, ?) AS head FROM chapters "
          "WHERE novel_id = ? AND number < ? ORDER BY number DESC LIMIT ?",
          nlohmann::json::array({head_chars, novel_id, before_number, count}))
      .fetchall();
}

// In SQL null plus one is null, so without COALESCE a counter that starts as null would never
// move. The status is left as it is.
void reference_foreshadow(SqliteConnection& connection, const std::string& foreshadow_id,
                          const std::string& novel_id) {
  connection.execute(
      "UPDATE foreshadows SET reference_count = COALESCE(reference_count, 0) + 1 WHERE id = ? AND "
      "novel_id = ?",
      nlohmann::json::array({foreshadow_id, novel_id}));
}

// The status test sits in the UPDATE itself, so a resolved or abandoned foreshadow is not
// reopened, and a repeated call changes nothing.
void awaken_foreshadow(SqliteConnection& connection, const std::string& foreshadow_id,
                       const std::string& novel_id) {
  connection.execute(
      "UPDATE foreshadows SET status = 'awakening' WHERE id = ? AND novel_id = ? "
      "AND status IN ('planted', 'referenced')",
      nlohmann::json::array({foreshadow_id, novel_id}));
}

// Applies from any status, and a second call overwrites the chapter recorded by the first.
void resolve_foreshadow(SqliteConnection& connection, const std::string& foreshadow_id,
                        const std::string& novel_id, int chapter_number) {
  connection.execute(
      "UPDATE foreshadows SET status = 'resolved', resolved_in_chapter = ? WHERE id = ? AND "
      "novel_id = ?",
      nlohmann::json::array({chapter_number, foreshadow_id, novel_id}));
}

// Also applies from any status; a resolved_in_chapter set earlier stays in the row.
void abandon_foreshadow(SqliteConnection& connection, const std::string& foreshadow_id,
                        const std::string& novel_id) {
  connection.execute("UPDATE foreshadows SET status = 'abandoned' WHERE id = ? AND novel_id = ?",
                     nlohmann::json::array({foreshadow_id, novel_id}));
}

}  // namespace vellumor::persistence
