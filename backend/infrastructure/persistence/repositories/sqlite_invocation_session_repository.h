#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/invocation/invocation_records.h"
#include "infrastructure/persistence/repositories/invocation_session_totals.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Sessions in `ai_invocation_sessions`. A light object: build one where
// needed. Each save runs in one transaction of the handle.
class SqliteInvocationSessionRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteInvocationSessionRepository(DatabaseConnection& db);

  // Inserts, or for an existing id replaces policy, status, the JSON columns
  // and the attempt list (operation and node key keep their first values).
  void save(const domain::InvocationSession& session);
  // A stored snapshot that cannot be restored reads as absent. Throws
  // std::invalid_argument for a stored policy or status that is no member.
  std::optional<domain::InvocationSession> get(const std::string& session_id);
  // For a session whose row went into its book's totals, those totals.
  std::optional<SessionTotals> retired(const std::string& session_id);
  // Ids of the sessions stored with `status`, oldest first.
  std::vector<std::string> list_ids_with_status(domain::InvocationSessionStatus status);

 private:
  DatabaseConnection& db_;
};

// Attempts in `ai_invocation_attempts`; `finished_at` is stamped on every
// save of a finished ("succeeded" or "failed") attempt and cleared otherwise.
class SqliteInvocationAttemptRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteInvocationAttemptRepository(DatabaseConnection& db);

  void save(const domain::InvocationAttempt& attempt);
  // Throws std::runtime_error "attempt has no prompt snapshot: <id>" when the
  // stored snapshot cannot be restored.
  std::optional<domain::InvocationAttempt> get(const std::string& attempt_id);

 private:
  DatabaseConnection& db_;
};

// Stores what a call left: its session, and its attempt, decision and
// commit when it has them, as direct writes (under this thread's bypass of
// the writer) committed together, so the next read sees all of them.
void save_invocation_result(DatabaseConnection& db, const domain::InvocationResult& result);

}  // namespace vellumor::persistence
