/*
 * Runs two read-only queries for one book, a chapter listing without text and an event count,
 * straight on the shared database handle.
 */
#include "infrastructure/persistence/repositories/workbench_reads.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

Rows WorkbenchReads::chapter_digest_rows(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, number, title, word_count FROM chapters WHERE novel_id = ? ORDER BY number",
      nlohmann::json::array({novel_id}));
}

long long WorkbenchReads::narrative_event_count(const std::string& novel_id) {
  const auto row = db_.fetch_one("SELECT COUNT(*) AS n FROM narrative_events WHERE novel_id = ?",
                                 nlohmann::json::array({novel_id}));
  if (!row) return 0;
  // A missing or non-integer count reads as 0, while a failed query still throws from fetch_one.
  const auto found = row->find("n");
  return found != row->end() && found->is_number_integer() ? found->get<long long>() : 0;
}

}  // namespace vellumor::persistence
