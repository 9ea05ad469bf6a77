/*
 * Stores invocation sessions and their attempts, keeping long prompt texts and repeated plan items
 * once and referring to them from the rows. Saving first turns a record into a list of statements,
 * shared texts before the row that quotes them, and write_record runs the list in one transaction.
 * Reading takes the opposite path: it restores the texts, lists the group items again and rebuilds
 * the domain object. Sessions whose snapshots were trimmed skip that work and carry the stored
 * remainder in trimmed_snapshots. Saving a session or a whole result is followed by trimming for
 * the session's novel.
 */
#include "infrastructure/persistence/repositories/sqlite_invocation_session_repository.h"

#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/invocation_retention.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"
#include "infrastructure/persistence/repositories/invocation_texts.h"
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

// The coalesce keeps the first novel_id that is not null: a later save can fill a missing one but
// never change or clear it. operation and node_key are not in the update list either and stay as
// first inserted.
constexpr char kSaveSessionSql[] =
    "INSERT INTO ai_invocation_sessions (id, operation, node_key, policy, status, context_json, "
    "metadata_json, "
    "continuation_json, prompt_snapshot_json, variables_snapshot_json, attempts_json, novel_id, "
    "snapshot_kept, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(id) DO UPDATE SET policy = excluded.policy, status = excluded.status, "
    "context_json = excluded.context_json, metadata_json = excluded.metadata_json, "
    "continuation_json = excluded.continuation_json, prompt_snapshot_json = "
    "excluded.prompt_snapshot_json, "
    "variables_snapshot_json = excluded.variables_snapshot_json, attempts_json = "
    "excluded.attempts_json, "
    "novel_id = coalesce(ai_invocation_sessions.novel_id, excluded.novel_id), "
    "snapshot_kept = excluded.snapshot_kept, updated_at = CURRENT_TIMESTAMP";

// The eighth parameter is only the condition of the CASE and is not stored. Saving a finished
// attempt again stamps a new finished_at, and saving it as unfinished clears the time. session_id
// keeps its first value.
constexpr char kSaveAttemptSql[] =
    "INSERT INTO ai_invocation_attempts (id, session_id, status, prompt_snapshot_json, content, "
    "token_usage_json, "
    "error, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, CASE WHEN ? THEN CURRENT_TIMESTAMP ELSE NULL "
    "END) "
    "ON CONFLICT(id) DO UPDATE SET status = excluded.status, prompt_snapshot_json = "
    "excluded.prompt_snapshot_json, "
    "content = excluded.content, token_usage_json = excluded.token_usage_json, error = "
    "excluded.error, "
    "finished_at = excluded.finished_at";

// A plan's groups list its snapshot items again, grouped by scope and
// stage: half of a whole session's row. Stored, a group names its items by
// their places in `snapshot_items` ("item_refs"), each item that is one of
// them; read, it lists them again.
void refer_group_items(json& plan) {
  // With snapshot_items [A, B, C], a group whose items are [C, A] ends up with item_refs [2, 0]
  // and no items. A plan lacking either array is left as it is.
  const auto items = plan.find("snapshot_items");
  const auto groups = plan.find("snapshot_groups");
  if (items == plan.end() || groups == plan.end() || !items->is_array() || !groups->is_array())
    return;
  std::map<std::string, std::size_t> places;
  // Items are matched by their dumped text, so only wholly equal ones count as the same. For
  // duplicates emplace keeps the first place: in [A, A] both are referred to as 0, which reads
  // back equal.
  for (std::size_t index = 0; index < items->size(); ++index)
    places.emplace(json_dumps((*items)[index]), index);
  for (json& group : *groups) {
    if (!group.is_object() || !group.contains("items") || !group["items"].is_array()) continue;
    json refs = json::array();
    for (const json& item : group["items"]) {
      const auto place = places.find(json_dumps(item));
      if (place == places.end()) break;
      refs.push_back(place->second);
    }
    // A shorter list means the loop stopped at an item that is not in snapshot_items. Such a group
    // keeps its items in full, since references to some of them would lose the others.
    if (refs.size() != group["items"].size()) continue;
    group.erase("items");
    group["item_refs"] = std::move(refs);
  }
}

// Undoes refer_group_items. The shared texts must have been restored before, because
// snapshot_items itself may be stored as a shared value and has to be an array again for the
// places to resolve.
void list_group_items(json& plan) {
  const auto items = plan.find("snapshot_items");
  const auto groups = plan.find("snapshot_groups");
  if (groups == plan.end() || !groups->is_array()) return;
  for (json& group : *groups) {
    // Groups without item_refs still hold their own items and pass through unchanged.
    if (!group.is_object() || !group.contains("item_refs")) continue;
    json listed = json::array();
    for (const json& ref : group["item_refs"]) {
      // A reference that is negative, no integer or out of range is dropped and the rest are kept:
      // with three items, [0, 5] lists only the first. If snapshot_items is no array, the group
      // gets an empty list.
      if (items != plan.end() && items->is_array() && ref.is_number_unsigned() &&
          ref.get<std::size_t>() < items->size()) {
        listed.push_back((*items)[ref.get<std::size_t>()]);
      }
    }
    group.erase("item_refs");
    group["items"] = std::move(listed);
  }
}

// The session's and its attempts' long texts are stored once and quoted
// (see invocation_texts.h); a trimmed session writes back the figures and
// hashes it kept.
std::vector<SqlOperation> session_statements(const domain::InvocationSession& session) {
  std::vector<SqlOperation> statements;
  json snapshot;
  json plan;
  if (session.trimmed_snapshots) {
    snapshot = session.trimmed_snapshots->value("prompt_snapshot", json::object());
    plan = session.trimmed_snapshots->value("variable_plan", json::object());
  } else {
    snapshot = prompt_snapshot_to_dict(session.prompt_snapshot);
    plan = variable_plan_to_dict(session.variable_plan);
    InvocationTexts texts;
    share_long_texts(snapshot, texts);
    share_long_texts(plan, texts);
    // Has to run before share_whole_value below, as the places can be worked out only while
    // snapshot_items is a plain array.
    refer_group_items(plan);
    // The values the call saw are mostly the book's, alike in every call of
    // a run: the newest whole sessions held the same items some ten times.
    if (const auto items = plan.find("snapshot_items"); items != plan.end())
      share_whole_value(*items, texts);
    // The texts go in ahead of the session row that quotes them, and the list keeps that order
    // when it is executed.
    append_text_statements(session.id, texts, statements);
  }
  // The last parameter, snapshot_kept, is 0 for a trimmed session and 1 for a whole one, so it
  // follows the form of the snapshots written in the same row.
  statements.push_back(
      {kSaveSessionSql,
       json::array({session.id, session.operation, session.node_key,
                    std::string(domain::to_text(session.policy)),
                    std::string(domain::to_text(session.status)), json_dumps(session.context),
                    json_dumps(session.metadata),
                    json_dumps(continuation_to_dict(session.continuation)), json_dumps(snapshot),
                    json_dumps(plan), json_dumps(json(session.attempts)),
                    invocation_session_novel_id(session), session.trimmed_snapshots ? 0 : 1})});
  return statements;
}

std::vector<SqlOperation> attempt_statements(const domain::InvocationAttempt& attempt) {
  // Succeeded and failed are the two states that give the row a finish time; in any other state
  // finished_at is stored as NULL.
  const bool finished = attempt.status == domain::InvocationAttemptStatus::kSucceeded ||
                        attempt.status == domain::InvocationAttemptStatus::kFailed;
  std::vector<SqlOperation> statements;
  json snapshot = prompt_snapshot_to_dict(attempt.prompt_snapshot);
  InvocationTexts texts;
  share_long_texts(snapshot, texts);
  // The texts are filed under the session's id, not the attempt's, as session_statements does for
  // its own.
  append_text_statements(attempt.session_id, texts, statements);
  statements.push_back(
      {kSaveAttemptSql,
       json::array({attempt.id, attempt.session_id, std::string(domain::to_text(attempt.status)),
                    json_dumps(snapshot), attempt.content,
                    json_dumps(token_usage_to_dict(attempt.token_usage)), attempt.error,
                    finished ? 1 : 0})});
  return statements;
}

// The statements of one record in one transaction.
void write_record(DatabaseConnection& db, const std::vector<SqlOperation>& statements) {
  // One transaction for the whole list, so a row is not stored without the texts it quotes.
  db.transaction([&](StatementExecutor& executor) {
    for (const SqlOperation& statement : statements)
      executor.execute(statement.sql, statement.params);
  });
}

// The stored snapshot of a row with its long texts back in place.
json restored_column(DatabaseConnection& db, const Row& row, const char* column) {
  json value = object_column(row, column);
  restore_shared_texts(db, {&value});
  return value;
}

}  // namespace

SqliteInvocationSessionRepository::SqliteInvocationSessionRepository(DatabaseConnection& db)
    : db_(db) {}

void SqliteInvocationSessionRepository::save(const domain::InvocationSession& session) {
  // The write comes first, so if it throws, no trimming takes place.
  write_record(db_, session_statements(session));
  trim_invocation_sessions(db_, invocation_session_novel_id(session));
}

std::optional<domain::InvocationSession> SqliteInvocationSessionRepository::get(
    const std::string& session_id) {
  const auto row =
      db_.fetch_one("SELECT * FROM ai_invocation_sessions WHERE id = ?", json::array({session_id}));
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
  json snapshot = object_column(*row, "prompt_snapshot_json");
  json plan = object_column(*row, "variables_snapshot_json");
  // A trimmed session leaves prompt_snapshot and variable_plan at their defaults, so readers must
  // look at trimmed_snapshots first. The two keys used here are those session_statements reads
  // when the session is saved again.
  if (is_trimmed_snapshot(snapshot)) {
    session.trimmed_snapshots =
        json{{"prompt_snapshot", std::move(snapshot)}, {"variable_plan", std::move(plan)}};
  } else {
    // The order matters: list_group_items copies entries out of snapshot_items, so the texts must
    // be back in place before, or the groups would receive the stored quotes.
    restore_shared_texts(db_, {&snapshot, &plan});
    list_group_items(plan);
    session.prompt_snapshot = prompt_snapshot_from_dict(snapshot);
    session.variable_plan = variable_plan_from_dict(plan);
  }
  const json attempts =
      json_loads_column(row->value("attempts_json", json(nullptr)), json::array());
  if (attempts.is_array()) {
    for (const json& attempt_id : attempts) {
      // Entries that are no strings are skipped, so the list holds just the usable attempt ids.
      if (attempt_id.is_string()) session.attempts.push_back(attempt_id.get<std::string>());
    }
  }
  return session;
}

std::optional<SessionTotals> SqliteInvocationSessionRepository::retired(
    const std::string& session_id) {
  return retired_session_totals(db_, session_id);
}

std::vector<std::string> SqliteInvocationSessionRepository::list_ids_with_status(
    domain::InvocationSessionStatus status) {
  std::vector<std::string> ids;
  // Oldest first; rowid settles the order of sessions with the same created_at.
  for (const Row& row : db_.fetch_all(
           "SELECT id FROM ai_invocation_sessions WHERE status = ? ORDER BY created_at, rowid",
           json::array({std::string(domain::to_text(status))}))) {
    ids.push_back(column_text(row, "id"));
  }
  return ids;
}

SqliteInvocationAttemptRepository::SqliteInvocationAttemptRepository(DatabaseConnection& db)
    : db_(db) {}

void SqliteInvocationAttemptRepository::save(const domain::InvocationAttempt& attempt) {
  // Saves the attempt alone: the session's list of attempt ids is not touched, and no trimming
  // follows as it does after a session save.
  write_record(db_, attempt_statements(attempt));
}

std::optional<domain::InvocationAttempt> SqliteInvocationAttemptRepository::get(
    const std::string& attempt_id) {
  const auto row =
      db_.fetch_one("SELECT * FROM ai_invocation_attempts WHERE id = ?", json::array({attempt_id}));
  if (!row) return std::nullopt;
  const json stored = restored_column(db_, *row, "prompt_snapshot_json");
  auto snapshot = is_trimmed_snapshot(stored) ? trimmed_attempt_snapshot(stored)
                                              : prompt_snapshot_from_dict(stored);
  // An unknown id returns nullopt above, but a row whose snapshot can't be rebuilt throws, so
  // callers must expect both outcomes.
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
  // All statements are built before the first write, so a conversion that throws leaves the
  // database untouched. The order is session, attempt, decision, commit, and the last three are
  // added only if the result has them.
  std::vector<std::vector<SqlOperation>> records;
  records.push_back(session_statements(result.session));
  if (result.attempt) records.push_back(attempt_statements(*result.attempt));
  if (result.decision)
    records.push_back({SqliteAdoptionRepository::decision_statement(*result.decision)});
  if (result.commit) records.push_back(SqliteAdoptionRepository::commit_statements(*result.commit));
  {
    // While the bypass is held, the writes run directly instead of being queued. The inner block
    // ends it as soon as the records are written, so the trimming below runs without it.
    SqliteWritesBypass direct;
    db.write_together([&] {
      for (const auto& record : records) write_record(db, record);
    });
  }
  trim_invocation_sessions(db, invocation_session_novel_id(result.session));
}

}  // namespace vellumor::persistence
