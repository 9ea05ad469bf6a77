/*
 * Runs single parameterised statements against the character tables and hands back raw rows,
 * leaving the JSON columns unparsed. The character row is replaced on saving, while patches and
 * voice samples are only ever added here, with conflicting inserts ignored. No transaction is
 * opened or committed in these functions.
 */
#include "infrastructure/persistence/repositories/kernel_character_rows.h"

namespace vellumor::persistence {

std::optional<Row> kernel_character_row(SqliteConnection& connection,
                                        const std::string& character_id) {
  return connection
      .execute("SELECT id, name, base_layer FROM characters WHERE id = ?",
               nlohmann::json::array({character_id}))
      .fetchone();
}

// The id settles ties within a chapter: patches added for chapters 5, 2, 5 come back as 2, then
// the two of chapter 5 in id order.
Rows kernel_character_patches(SqliteConnection& connection, const std::string& character_id) {
  return connection
      .execute(
          "SELECT trigger_chapter, trigger_event, changes FROM character_patches "
          "WHERE character_id = ? ORDER BY trigger_chapter ASC, id ASC",
          nlohmann::json::array({character_id}))
      .fetchall();
}

// On a conflict SQLite deletes the old row and inserts a new one, so a column not listed here
// would fall back to its default rather than keep its value.
void save_kernel_character(SqliteConnection& connection, const std::string& character_id,
                           const std::string& name, const std::string& base_layer) {
  connection.execute("INSERT OR REPLACE INTO characters (id, name, base_layer) VALUES (?, ?, ?)",
                     nlohmann::json::array({character_id, name, base_layer}));
}

// A row that breaks a uniqueness rule is skipped without an error, and the caller is not told
// whether anything was added.
void add_kernel_character_patch(SqliteConnection& connection, const std::string& character_id,
                                int trigger_chapter, const std::string& trigger_event,
                                const std::string& changes, const nlohmann::json& created_at) {
  connection.execute(
      "INSERT OR IGNORE INTO character_patches (character_id, trigger_chapter, trigger_event, "
      "changes, "
      "created_at) VALUES (?, ?, ?, ?, ?)",
      nlohmann::json::array({character_id, trigger_chapter, trigger_event, changes, created_at}));
}

// The limit is bound as given: 0 returns no rows, and SQLite reads a negative limit as no limit.
Rows earliest_voice_samples(SqliteConnection& connection, const std::string& character_id,
                            int limit) {
  return connection
      .execute(
          "SELECT chapter_number, content FROM character_voice_samples WHERE character_id = ? "
          "ORDER BY chapter_number ASC, id ASC LIMIT ?",
          nlohmann::json::array({character_id, limit}))
      .fetchall();
}

// Like the patches, a conflicting sample leaves the stored one untouched, so this cannot be used
// to update its content.
void add_voice_sample(SqliteConnection& connection, const std::string& character_id,
                      int chapter_number, const std::string& content) {
  connection.execute(
      "INSERT OR IGNORE INTO character_voice_samples (character_id, chapter_number, content) "
      "VALUES (?, ?, ?)",
      nlohmann::json::array({character_id, chapter_number, content}));
}

}  // namespace vellumor::persistence
