/*
 * Stores what a user or the system decided about generated content, and the commits that carry
 * such a decision out, step by step. A decision is saved first; a commit is then tied to it by a
 * key made of session and decision, which lets the database settle who runs it. A run claims its
 * commit, records steps as it goes and saves the outcome, and a failed commit can be taken again.
 * Reads rebuild the domain objects from rows, a commit together with its steps.
 */
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"

#include "common/text/value_text.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

// Saving an existing id again replaces the choice, flags, content, author and metadata, but keeps
// session_id, attempt_id and accepted_at. A re-saved decision therefore does not become the latest
// one by being saved.
constexpr char kSaveDecisionSql[] =
    "INSERT INTO ai_adoption_decisions (id, session_id, attempt_id, decision, accept_content, "
    "commit_prompt_version, "
    "commit_variable_outputs, commit_variable_bindings, accepted_content, accepted_by, "
    "metadata_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET decision = excluded.decision, accept_content = "
    "excluded.accept_content, "
    "commit_prompt_version = excluded.commit_prompt_version, commit_variable_outputs = "
    "excluded.commit_variable_outputs, "
    "commit_variable_bindings = excluded.commit_variable_bindings, accepted_content = "
    "excluded.accepted_content, "
    "accepted_by = excluded.accepted_by, metadata_json = excluded.metadata_json";

// rowid breaks ties within one second: the later insert is the newer row.
constexpr char kDecisionForAttemptSql[] =
    "SELECT * FROM ai_adoption_decisions WHERE session_id = ? AND attempt_id = ? "
    "ORDER BY accepted_at DESC, rowid DESC LIMIT 1";
// Uses the same order as the attempt query but spans every attempt of the session, so the answer
// may belong to a different attempt than the one a caller has in hand.
constexpr char kDecisionForSessionSql[] =
    "SELECT * FROM ai_adoption_decisions WHERE session_id = ? ORDER BY accepted_at DESC, rowid "
    "DESC LIMIT 1";

// Only a clash on idempotency_key is passed over silently, leaving the stored row untouched and a
// row count of 0. A clash on another unique column still raises an error.
constexpr char kClaimCommitSql[] =
    "INSERT INTO ai_adoption_commits (id, session_id, decision_id, status, idempotency_key, "
    "result_json, error, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(idempotency_key) DO "
    "NOTHING";

// The status test in the WHERE clause makes this a compare-and-set: only a failed commit turns to
// running, and its old result and error are cleared in the same statement.
constexpr char kReclaimCommitSql[] =
    "UPDATE ai_adoption_commits SET status = 'running', result_json = '{}', error = '', "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND status = 'failed'";

// Conflicts are matched on id here, not on the key as in the claim. An update touches status,
// result, error and updated_at; session, decision and key stay as first inserted.
constexpr char kSaveCommitSql[] =
    "INSERT INTO ai_adoption_commits (id, session_id, decision_id, status, idempotency_key, "
    "result_json, error, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(id) DO UPDATE SET status = excluded.status, result_json = excluded.result_json, "
    "error = excluded.error, updated_at = CURRENT_TIMESTAMP";

// One row exists per commit and step name. A repeat keeps the first id and started_at but
// overwrites finished_at, so a step that goes back to an unfinished status loses its finish time.
constexpr char kUpsertStepSql[] =
    "INSERT INTO ai_adoption_commit_steps (id, commit_id, step_name, status, step_idempotency_key, "
    "result_json, "
    "error, started_at, finished_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CASE WHEN ? THEN CURRENT_TIMESTAMP ELSE NULL "
    "END) "
    "ON CONFLICT(commit_id, step_name) DO UPDATE SET status = excluded.status, result_json = "
    "excluded.result_json, "
    "error = excluded.error, finished_at = excluded.finished_at";

// For session "s1" and decision "d1" this gives "s1:d1". Inserts and lookups both build the key
// here; changing the format would leave stored commits unreachable by key and let a second commit
// be claimed for the same decision.
std::string idempotency_key(const std::string& session_id, const std::string& decision_id) {
  return session_id + ":" + decision_id;
}

// The fallback covers only a missing key. A key that is present, even with null, is judged by its
// truthiness.
bool flag(const json& options, const char* key, bool fallback) {
  const auto found = options.find(key);
  return found == options.end() ? fallback : text::is_truthy(*found);
}

domain::AdoptionDecision decision_from_row(const Row& row) {
  domain::AdoptionDecision decision;
  decision.id = column_text(row, "id");
  decision.session_id = column_text(row, "session_id");
  decision.attempt_id = column_text(row, "attempt_id");
  decision.decision = column_text(row, "decision");
  // A column missing from the row is read as null rather than throwing, and the flags below do the
  // same.
  decision.accept_content = text::is_truthy(row.value("accept_content", json(nullptr)));
  decision.commit_prompt_version =
      text::is_truthy(row.value("commit_prompt_version", json(nullptr)));
  decision.commit_variable_outputs =
      text::is_truthy(row.value("commit_variable_outputs", json(nullptr)));
  decision.commit_variable_bindings =
      text::is_truthy(row.value("commit_variable_bindings", json(nullptr)));
  decision.accepted_content = column_text(row, "accepted_content");
  // An empty author reads back as "system"; the stored row is not changed.
  const std::string accepted_by = column_text(row, "accepted_by");
  decision.accepted_by = accepted_by.empty() ? "system" : accepted_by;
  decision.metadata = object_column(row, "metadata_json");
  return decision;
}

}  // namespace

SqliteAdoptionRepository::SqliteAdoptionRepository(DatabaseConnection& db) : db_(db) {}

// Builds the statement without running it, so it can also be batched with other writes. The values
// follow the column order of kSaveDecisionSql, with flags stored as 1 or 0.
SqlOperation SqliteAdoptionRepository::decision_statement(
    const domain::AdoptionDecision& decision) {
  return {kSaveDecisionSql,
          json::array({decision.id, decision.session_id, decision.attempt_id, decision.decision,
                       decision.accept_content ? 1 : 0, decision.commit_prompt_version ? 1 : 0,
                       decision.commit_variable_outputs ? 1 : 0,
                       decision.commit_variable_bindings ? 1 : 0, decision.accepted_content,
                       decision.accepted_by, json_dumps(decision.metadata)})};
}

void SqliteAdoptionRepository::save_decision(const domain::AdoptionDecision& decision) {
  db_.transaction(decision_statement(decision));
}

// The statement must select whole decision rows, since decision_from_row looks the columns up by
// name. Only the first row counts, so a query that can match several has to order them itself.
std::optional<domain::AdoptionDecision> SqliteAdoptionRepository::first_decision(
    const char* sql, const json& params) {
  const auto row = db_.fetch_one(sql, params);
  if (!row) return std::nullopt;
  return decision_from_row(*row);
}

std::optional<domain::AdoptionDecision> SqliteAdoptionRepository::get_decision(
    const std::string& decision_id) {
  return first_decision("SELECT * FROM ai_adoption_decisions WHERE id = ?",
                        json::array({decision_id}));
}

std::optional<domain::AdoptionDecision> SqliteAdoptionRepository::get_latest_decision_for_attempt(
    const std::string& session_id, const std::string& attempt_id) {
  return first_decision(kDecisionForAttemptSql, json::array({session_id, attempt_id}));
}

std::optional<domain::AdoptionDecision> SqliteAdoptionRepository::get_latest_decision_for_session(
    const std::string& session_id) {
  return first_decision(kDecisionForSessionSql, json::array({session_id}));
}

AdoptionDecisionRecord SqliteAdoptionRepository::create_decision(
    const std::string& session_id, const std::string& attempt_id,
    const std::string& accepted_content, const DecisionOptions& options) {
  // Options that are not a JSON object count as empty, which leaves each flag at its default. The
  // reference may bind to a temporary here, and that temporary lives until the function ends.
  const json& extra = options.options.is_object() ? options.options : json::object();
  json metadata = extra.value("metadata", json::object());
  // With no options given, only accept_content is true; the prompt version and both variable
  // commits have to be asked for. Metadata of another type than object is replaced by an empty
  // object, so the column holds an object.
  domain::AdoptionDecision decision{
      .id = new_id("decision"),
      .session_id = session_id,
      .attempt_id = attempt_id,
      .decision = options.decision,
      .accept_content = flag(extra, "accept_content", true),
      .commit_prompt_version = flag(extra, "commit_prompt_version", false),
      .commit_variable_outputs = flag(extra, "commit_variable_outputs", false),
      .commit_variable_bindings = flag(extra, "commit_variable_bindings", false),
      .accepted_content = accepted_content,
      .accepted_by = options.accepted_by,
      .metadata = metadata.is_object() ? metadata : json::object(),
  };
  save_decision(decision);
  return {decision.id, session_id, attempt_id, decision.decision, accepted_content};
}

// Safe to repeat for the same pair in the sense that it answers the one stored commit, whatever
// state that has reached.
AdoptionCommitRecord SqliteAdoptionRepository::create_commit(const std::string& session_id,
                                                             const std::string& decision_id) {
  const std::string key = idempotency_key(session_id, decision_id);
  // Insert-or-keep on the unique key: two callers racing here (threads or
  // processes) end with one row and both read it back.
  const json params =
      json::array({new_id("commit"), session_id, decision_id, "pending", key, "{}", ""});
  db_.transaction([&](StatementExecutor& executor) { executor.execute(kClaimCommitSql, params); });
  const auto row = db_.fetch_one("SELECT * FROM ai_adoption_commits WHERE idempotency_key = ?",
                                 json::array({key}));
  // After the insert a row with this key must exist, either the new one or an earlier one, so
  // finding none is an error and not an empty answer.
  if (!row) throw std::runtime_error("adoption commit was not stored: " + key);
  // The fields come from the stored row, not from the parameters: if the key was already taken,
  // the freshly made id was dropped and the status may be past "pending".
  return {column_text(*row, "id"), column_text(*row, "session_id"),
          column_text(*row, "decision_id"), column_text(*row, "status"), key};
}

// Unlike create_commit, this tells the caller whether it won. The row is inserted with the
// caller's own id and status, and true means this call created it. Any existing row for the pair
// gives false, whatever its status; a failed one is taken over through reclaim_failed_commit.
// Steps held by the commit are not written here.
bool SqliteAdoptionRepository::claim_commit(const domain::AdoptionCommit& commit) {
  const json params = json::array({commit.id, commit.session_id, commit.decision_id,
                                   std::string(domain::to_text(commit.status)),
                                   idempotency_key(commit.session_id, commit.decision_id),
                                   json_dumps(commit.result), commit.error});
  std::int64_t inserted = 0;
  db_.transaction([&](StatementExecutor& executor) {
    inserted = executor.execute(kClaimCommitSql, params).rowcount();
  });
  return inserted == 1;
}

// When two callers try the same failed commit, the first update sets it to running, so the second
// matches no row and gets false. An unknown id gives false too. Clearing the steps belongs to the
// same transaction, so a reclaimed commit is never stored with its old steps.
bool SqliteAdoptionRepository::reclaim_failed_commit(const std::string& commit_id) {
  std::int64_t taken = 0;
  db_.transaction([&](StatementExecutor& executor) {
    taken = executor.execute(kReclaimCommitSql, json::array({commit_id})).rowcount();
    // The new run records its own steps; a step of the failed run that the
    // new one does not reach must not read as done.
    if (taken == 1)
      executor.execute("DELETE FROM ai_adoption_commit_steps WHERE commit_id = ?",
                       json::array({commit_id}));
  });
  return taken == 1;
}

// Covers every session and cannot tell a live run from an abandoned one, so call it only when no
// commit is being carried out. Results and recorded steps stay; the commits can then be reclaimed.
// Returns how many were changed.
std::int64_t SqliteAdoptionRepository::fail_running_commits(const std::string& error) {
  std::int64_t failed = 0;
  db_.transaction([&](StatementExecutor& executor) {
    failed = executor
                 .execute(
                     "UPDATE ai_adoption_commits SET status = 'failed', error = ?, updated_at = "
                     "CURRENT_TIMESTAMP "
                     "WHERE status = 'running'",
                     json::array({error}))
                 .rowcount();
  });
  return failed;
}

std::optional<domain::AdoptionCommit> SqliteAdoptionRepository::get_commit_by_key(
    const std::string& session_id, const std::string& decision_id) {
  const auto row = db_.fetch_one("SELECT * FROM ai_adoption_commits WHERE idempotency_key = ?",
                                 json::array({idempotency_key(session_id, decision_id)}));
  if (!row) return std::nullopt;
  return commit_with_steps(*row);
}

namespace {

SqlOperation step_statement(const std::string& commit_id, const std::string& step_name,
                            domain::AdoptionCommitStatus status, const std::optional<json>& result,
                            const std::string& error) {
  // Blocked counts as finished along with succeeded and failed, so it gets a finish time. Any
  // other status is written with finished_at NULL.
  const bool finished = status == domain::AdoptionCommitStatus::kSucceeded ||
                        status == domain::AdoptionCommitStatus::kFailed ||
                        status == domain::AdoptionCommitStatus::kBlocked;
  // The new step id is used only if the step is not stored yet; on a conflict the existing id
  // stays. A missing result is written as an empty object. The last value feeds the CASE that sets
  // finished_at.
  return {kUpsertStepSql,
          json::array({new_id("step"), commit_id, step_name, std::string(domain::to_text(status)),
                       commit_id + ":" + step_name, json_dumps(result.value_or(json::object())),
                       error, finished ? 1 : 0})};
}

}  // namespace

void SqliteAdoptionRepository::upsert_step(const std::string& commit_id,
                                           const std::string& step_name,
                                           domain::AdoptionCommitStatus status,
                                           const std::optional<json>& result,
                                           const std::string& error) {
  db_.transaction(step_statement(commit_id, step_name, status, result, error));
}

std::vector<SqlOperation> SqliteAdoptionRepository::commit_statements(
    const domain::AdoptionCommit& commit) {
  std::vector<SqlOperation> writes;
  writes.reserve(commit.steps.size() + 1);
  writes.push_back(
      {kSaveCommitSql, json::array({commit.id, commit.session_id, commit.decision_id,
                                    std::string(domain::to_text(commit.status)),
                                    idempotency_key(commit.session_id, commit.decision_id),
                                    json_dumps(commit.result), commit.error})});
  // The order of this loop is kept on reading. Steps first inserted in one batch can share a
  // started_at, which has a resolution of one second, and rowid then puts them back in insertion
  // order.
  for (const auto& step : commit.steps) {
    writes.push_back(step_statement(commit.id, step.name, step.status, step.result, step.error));
  }
  return writes;
}

void SqliteAdoptionRepository::save_commit(const domain::AdoptionCommit& commit) {
  // One commit for the row and its steps: a crash between them left a
  // finished commit without the steps that say what it did.
  db_.write_all_together(commit_statements(commit));
}

// Needs a full commit row, because the steps are looked up by the id taken from it. A commit
// without steps comes back with an empty list.
domain::AdoptionCommit SqliteAdoptionRepository::commit_with_steps(const json& row) {
  domain::AdoptionCommit commit;
  commit.id = column_text(row, "id");
  commit.session_id = column_text(row, "session_id");
  commit.decision_id = column_text(row, "decision_id");
  commit.status = domain::adoption_commit_status_from_text(column_text(row, "status"));
  commit.result = object_column(row, "result_json");
  commit.error = column_text(row, "error");
  for (const Row& step_row : db_.fetch_all("SELECT * FROM ai_adoption_commit_steps WHERE commit_id "
                                           "= ? ORDER BY started_at ASC, rowid ASC",
                                           json::array({commit.id}))) {
    commit.steps.push_back(domain::AdoptionCommitStep{
        .name = column_text(step_row, "step_name"),
        .status = domain::adoption_commit_status_from_text(column_text(step_row, "status")),
        .result = object_column(step_row, "result_json"),
        .error = column_text(step_row, "error"),
    });
  }
  return commit;
}

// The key also contains the session, so one decision id may have commits under several sessions.
// The newest is answered, with rowid deciding between equal created_at values.
std::optional<domain::AdoptionCommit> SqliteAdoptionRepository::get_commit_for_decision(
    const std::string& decision_id) {
  const auto row = db_.fetch_one(
      "SELECT * FROM ai_adoption_commits WHERE decision_id = ? ORDER BY created_at DESC, rowid "
      "DESC LIMIT 1",
      json::array({decision_id}));
  if (!row) return std::nullopt;
  return commit_with_steps(*row);
}

std::optional<domain::AdoptionCommit> SqliteAdoptionRepository::get_commit(
    const std::string& commit_id) {
  const auto row =
      db_.fetch_one("SELECT * FROM ai_adoption_commits WHERE id = ?", json::array({commit_id}));
  if (!row) return std::nullopt;
  return commit_with_steps(*row);
}

}  // namespace vellumor::persistence
