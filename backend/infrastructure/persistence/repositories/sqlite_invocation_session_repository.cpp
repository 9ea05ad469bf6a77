#include "infrastructure/persistence/repositories/sqlite_invocation_session_repository.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

constexpr char kSaveSessionSql[] =
    "INSERT INTO ai_invocation_sessions (id, operation, node_key, policy, status, context_json, metadata_json, "
    "continuation_json, prompt_snapshot_json, variables_snapshot_json, attempts_json, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(id) DO UPDATE SET policy = excluded.policy, status = excluded.status, "
    "context_json = excluded.context_json, metadata_json = excluded.metadata_json, "
    "continuation_json = excluded.continuation_json, prompt_snapshot_json = excluded.prompt_snapshot_json, "
    "variables_snapshot_json = excluded.variables_snapshot_json, attempts_json = excluded.attempts_json, "
    "updated_at = CURRENT_TIMESTAMP";

constexpr char kSaveAttemptSql[] =
    "INSERT INTO ai_invocation_attempts (id, session_id, status, prompt_snapshot_json, content, token_usage_json, "
    "error, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, CASE WHEN ? THEN CURRENT_TIMESTAMP ELSE NULL END) "
    "ON CONFLICT(id) DO UPDATE SET status = excluded.status, prompt_snapshot_json = excluded.prompt_snapshot_json, "
    "content = excluded.content, token_usage_json = excluded.token_usage_json, error = excluded.error, "
    "finished_at = excluded.finished_at";

json object_column(const Row& row, const char* column) {
  json value = json_loads_column(row.value(column, json(nullptr)), json::object());
  return value.is_object() ? value : json::object();
}

SqlOperation session_statement(const domain::InvocationSession& session) {
  return {kSaveSessionSql,
          json::array({session.id, session.operation, session.node_key, std::string(domain::to_text(session.policy)),
                       std::string(domain::to_text(session.status)), json_dumps(session.context),
                       json_dumps(session.metadata), json_dumps(continuation_to_dict(session.continuation)),
                       json_dumps(prompt_snapshot_to_dict(session.prompt_snapshot)),
                       json_dumps(variable_plan_to_dict(session.variable_plan)), json_dumps(json(session.attempts))})};
}

SqlOperation attempt_statement(const domain::InvocationAttempt& attempt) {
  const bool finished = attempt.status == domain::InvocationAttemptStatus::kSucceeded ||
                        attempt.status == domain::InvocationAttemptStatus::kFailed;
  return {kSaveAttemptSql,
          json::array({attempt.id, attempt.session_id, std::string(domain::to_text(attempt.status)),
                       json_dumps(prompt_snapshot_to_dict(attempt.prompt_snapshot)), attempt.content,
                       json_dumps(token_usage_to_dict(attempt.token_usage)), attempt.error, finished ? 1 : 0})};
}

}  // namespace

SqliteInvocationSessionRepository::SqliteInvocationSessionRepository(DatabaseConnection& db) : db_(db) {}

void SqliteInvocationSessionRepository::save(const domain::InvocationSession& session) {
  db_.transaction(session_statement(session));
}

std::optional<domain::InvocationSession> SqliteInvocationSessionRepository::get(const std::string& session_id) {
  const auto row = db_.fetch_one("SELECT * FROM ai_invocation_sessions WHERE id = ?", json::array({session_id}));
  if (!row) return std::nullopt;
  domain::InvocationSession session;
  session.id = column_text(*row, "id");
  session.operation = column_text(*row, "operation");
  session.node_key = column_text(*row, "node_key");
  session.policy = domain::invocation_policy_from_text(column_text(*row, "policy"));
  session.status = domain::invocation_session_status_from_text(column_text(*row, "status"));
  session.context = object_column(*row, "context_json");
  session.metadata = object_column(*row, "metadata_json");
  session.continuation = continuation_from_dict(object_column(*row, "continuation_json"));
  session.prompt_snapshot = prompt_snapshot_from_dict(object_column(*row, "prompt_snapshot_json"));
  session.variable_plan = variable_plan_from_dict(object_column(*row, "variables_snapshot_json"));
  const json attempts = json_loads_column(row->value("attempts_json", json(nullptr)), json::array());
  if (attempts.is_array()) {
    for (const json& attempt_id : attempts) {
      if (attempt_id.is_string()) session.attempts.push_back(attempt_id.get<std::string>());
    }
  }
  return session;
}

std::vector<std::string> SqliteInvocationSessionRepository::list_ids_with_status(
    domain::InvocationSessionStatus status) {
  std::vector<std::string> ids;
  for (const Row& row : db_.fetch_all("SELECT id FROM ai_invocation_sessions WHERE status = ? ORDER BY created_at, rowid",
                                      json::array({std::string(domain::to_text(status))}))) {
    ids.push_back(column_text(row, "id"));
  }
  return ids;
}

SqliteInvocationAttemptRepository::SqliteInvocationAttemptRepository(DatabaseConnection& db) : db_(db) {}

void SqliteInvocationAttemptRepository::save(const domain::InvocationAttempt& attempt) {
  db_.transaction(attempt_statement(attempt));
}

std::optional<domain::InvocationAttempt> SqliteInvocationAttemptRepository::get(const std::string& attempt_id) {
  const auto row = db_.fetch_one("SELECT * FROM ai_invocation_attempts WHERE id = ?", json::array({attempt_id}));
  if (!row) return std::nullopt;
  auto snapshot = prompt_snapshot_from_dict(object_column(*row, "prompt_snapshot_json"));
  if (!snapshot) throw std::runtime_error("attempt has no prompt snapshot: " + attempt_id);
  return domain::InvocationAttempt{
      .id = column_text(*row, "id"),
      .session_id = column_text(*row, "session_id"),
      .status = domain::invocation_attempt_status_from_text(column_text(*row, "status")),
      .prompt_snapshot = std::move(*snapshot),
      .content = column_text(*row, "content"),
      .token_usage = token_usage_from_dict(object_column(*row, "token_usage_json")),
      .error = column_text(*row, "error"),
  };
}

void save_invocation_result(DatabaseConnection& db, const domain::InvocationResult& result) {
  std::vector<SqlOperation> writes;
  writes.push_back(session_statement(result.session));
  if (result.attempt) writes.push_back(attempt_statement(*result.attempt));
  if (result.decision) writes.push_back(SqliteAdoptionRepository::decision_statement(*result.decision));
  if (result.commit) {
    for (auto& write : SqliteAdoptionRepository::commit_statements(*result.commit)) writes.push_back(std::move(write));
  }
  SqliteWritesBypass direct;
  db.write_all_together(writes);
}

}  // namespace vellumor::persistence
