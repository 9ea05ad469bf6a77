/*
 * A claim is nothing more than the existence of a row for a novel and digest: inserting it takes
 * the claim, deleting it gives the claim back, and a lookup reports it. The object keeps no state
 * of its own besides the database handle.
 */
#include "infrastructure/persistence/repositories/state_application_claims.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

bool StateApplicationClaims::claim(const std::string& novel_id, const std::string& digest,
                                   int chapter_number) {
  // The row comes back only to the caller that inserted it.
  const auto rows = db_.execute_returning_and_wait(
      "INSERT INTO chapter_state_applications (novel_id, content_sha256, chapter_number) VALUES "
      "(?, ?, ?) "
      "ON CONFLICT (novel_id, content_sha256) DO NOTHING RETURNING content_sha256",
      nlohmann::json::array({novel_id, digest, chapter_number}));
  return !rows.empty();
}

void StateApplicationClaims::release(const std::string& novel_id, const std::string& digest) {
  // With no matching row the DELETE changes nothing, so releasing twice is harmless.
  db_.execute_and_wait(
      "DELETE FROM chapter_state_applications WHERE novel_id = ? AND content_sha256 = ?",
      nlohmann::json::array({novel_id, digest}));
}

// Only a snapshot: another caller may claim or release right after it, so claim's own result has
// to decide who proceeds.
bool StateApplicationClaims::is_claimed(const std::string& novel_id, const std::string& digest) {
  return db_
      .fetch_one(
          "SELECT 1 AS v FROM chapter_state_applications WHERE novel_id = ? AND content_sha256 = ?",
          nlohmann::json::array({novel_id, digest}))
      .has_value();
}

}  // namespace vellumor::persistence
