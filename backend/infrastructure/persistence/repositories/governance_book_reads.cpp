/*
 * Fetches a novel's title, premise and target chapter count by id with one bound query, leaving
 * the row unconverted for the caller.
 */
#include "infrastructure/persistence/repositories/governance_book_reads.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

std::optional<Row> GovernanceBookReads::premise_row(const std::string& novel_id) {
  return db_.fetch_one("SELECT title, premise, target_chapters FROM novels WHERE id = ?",
                       nlohmann::json::array({novel_id}));
}

}  // namespace vellumor::persistence
