/*
 * Answers questions about a book's set of chapters with single SQL statements, leaving filtering,
 * order and counting to the database. Three reads go through the shared handle, while
 * chapter_within runs on a connection its caller supplies.
 */
#include "infrastructure/persistence/repositories/chapter_set_reads.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

Rows ChapterSetReads::written_chapter_ids(const std::string& novel_id) {
  // COALESCE turns a null text into '', and TRIM strips spaces, tabs, line feeds and carriage
  // returns, so a text of "\n \t" is left out.
  return db_.fetch_all(
      "SELECT id FROM chapters WHERE novel_id = ? "
      "AND TRIM(COALESCE(content, ''), ' ' || char(9, 10, 13)) != '' ORDER BY number",
      nlohmann::json::array({novel_id}));
}

Rows ChapterSetReads::chapters_highest_first(const std::string& novel_id) {
  return db_.fetch_all("SELECT id, number FROM chapters WHERE novel_id = ? ORDER BY number DESC",
                       nlohmann::json::array({novel_id}));
}

long long ChapterSetReads::count_present(const std::string& novel_id,
                                         const nlohmann::json& chapter_ids) {
  // The list is bound as one JSON text that json_each unfolds, so the statement stays the same for
  // any length. An id listed twice still counts its row once.
  const auto left = db_.fetch_one(
      "SELECT COUNT(*) AS n FROM chapters WHERE novel_id = ? AND id IN (SELECT value FROM "
      "json_each(?))",
      nlohmann::json::array({novel_id, chapter_ids.dump()}));
  return left ? (*left)["n"].get<std::int64_t>() : 0;
}

std::optional<Row> ChapterSetReads::chapter_within(SqliteConnection& connection,
                                                   const nlohmann::json& chapter_id,
                                                   const std::string& novel_id) {
  // Using the caller's connection lets the read see changes its transaction has not committed yet.
  return connection
      .execute("SELECT id, number, content, outline FROM chapters WHERE id = ? AND novel_id = ?",
               nlohmann::json::array({chapter_id, novel_id}))
      .fetchone();
}

}  // namespace vellumor::persistence
