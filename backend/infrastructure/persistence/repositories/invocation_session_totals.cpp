/*
 * Replaces old session rows with running sums and later finds the sum that a given session id went
 * into. Candidates are read and their figures worked out first, outside the write turn; each batch
 * then enters a turn, where every row is checked again before it is added and deleted. Adding and
 * deleting share one commit, so a session is counted once. The space-separated id list written
 * with each sum is what the lookup searches, so both sides depend on ids holding no spaces.
 */
#include "infrastructure/persistence/repositories/invocation_session_totals.h"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/config/env.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

constexpr long long kDefaultFoldedRecords = 32;
// Sessions retired in one write turn: a row and an upsert each.
constexpr std::size_t kRetireBatch = 32;

long long integer_of(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const long long number = std::stoll(value.get<std::string>(), &used);
      // The whole text has to be the number: "12" gives 12, but "12 tokens" stops after two
      // characters and gives 0. Text without a number, or one too large, throws and ends as 0 too.
      return used == value.get_ref<const std::string&>().size() ? number : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// One folded session's figures, read before the write turn is taken.
struct Retirement {
  std::string id;
  json updated_at;  // as read: the session is left when it changed since
  long long chapter_number = 0;
  std::string operation;
  std::string status;
  long long attempts = 0;
  long long total_tokens = 0;
  double seconds = 0;
  json created_at;
};

// Builds the figures from the row alone, with no further query. Missing or damaged JSON yields
// zeros instead of stopping the run, so such a session is still counted as one.
Retirement retirement_of(const json& row) {
  Retirement retired;
  retired.id = column_text(row, "id");
  retired.updated_at = row.value("updated_at", json(nullptr));
  retired.created_at = row.value("created_at", json(nullptr));
  retired.operation = column_text(row, "operation");
  retired.status = column_text(row, "status");
  const json context = json_loads_column(row.value("context_json", json(nullptr)), json::object());
  if (context.is_object())
    retired.chapter_number = std::max(0LL, integer_of(context.value("chapter_number", json())));
  const json snapshot =
      json_loads_column(row.value("prompt_snapshot_json", json(nullptr)), json::object());
  // The attempts come from the snapshot, since the rows selected for this have an empty
  // attempts_json. An entry that is not an object still counts as an attempt but adds no tokens.
  const json attempts =
      snapshot.is_object() ? snapshot.value("attempts", json::array()) : json::array();
  if (attempts.is_array()) {
    retired.attempts = static_cast<long long>(attempts.size());
    for (const json& attempt : attempts) {
      if (attempt.is_object())
        retired.total_tokens += integer_of(attempt.value("total_tokens", json(0)));
    }
  }
  const json seconds = row.value("seconds", json(0));
  // SQLite's julianday gives NULL for a missing or unreadable time, which counts as 0 seconds
  // here; a change time before the creation time is also held at 0, so it can't lower the sum.
  retired.seconds = seconds.is_number() ? std::max(0.0, seconds.get<double>()) : 0.0;
  return retired;
}

// The session ids current variable values name as their source: the
// inspector shows where a value came from, so those sessions keep their row.
std::set<std::string> sources_of_current_values(DatabaseConnection& db) {
  std::set<std::string> sources;
  for (const auto& row : db.fetch_all(
           "SELECT DISTINCT source_session_id AS id FROM variable_values WHERE is_current = 1 "
           "AND source_session_id <> ''")) {
    sources.insert(column_text(row, "id"));
  }
  return sources;
}

// Adds and removes one batch within a single write turn and commit. The batch was read earlier, so
// nothing in it is relied on until its row has been matched again.
void write_retirements(DatabaseConnection& db, const std::string& novel_id,
                       const std::vector<Retirement>& batch) {
  SqliteConnection& connection = db.get_connection();
  write_in_turn(connection, [&] {
    for (const Retirement& retired : batch) {
      // IS rather than = lets a NULL updated_at match itself. The other two conditions repeat the
      // selection, so a session changed or removed since the read is skipped and stays out of the
      // sums.
      const auto unchanged =
          connection
              .execute(
                  "SELECT 1 AS n FROM ai_invocation_sessions WHERE id = ? AND updated_at IS ? "
                  "AND snapshot_kept = 0 AND attempts_json = '[]'",
                  json::array({retired.id, retired.updated_at}))
              .fetchone();
      if (!unchanged) continue;
      const json stamp = retired.created_at.is_string() ? retired.created_at : retired.updated_at;
      // The first session of a chapter, operation and status inserts the row; later ones add to
      // it. With 3 sessions and 900 tokens stored, one of 200 tokens makes 4 and 1100. The same
      // stamp is offered as first_at and last_at, and min and max widen the span. SQLite's
      // two-argument min and max return NULL if either side is NULL, hence the coalesce around the
      // stored value.
      connection.execute(
          "INSERT INTO ai_invocation_session_totals (novel_id, chapter_number, operation, status, "
          "sessions, "
          "attempts, total_tokens, seconds, first_at, last_at, session_ids) VALUES (?1, ?2, ?3, "
          "?4, 1, ?5, ?6, ?7, "
          "?8, ?8, ?9) ON CONFLICT (novel_id, chapter_number, operation, status) DO UPDATE SET "
          "sessions = sessions + 1, attempts = attempts + excluded.attempts, "
          "total_tokens = total_tokens + excluded.total_tokens, seconds = seconds + "
          "excluded.seconds, "
          "first_at = min(coalesce(first_at, excluded.first_at), excluded.first_at), "
          "last_at = max(coalesce(last_at, excluded.last_at), excluded.last_at), "
          "session_ids = session_ids || ' ' || excluded.session_ids",
          json::array({novel_id, retired.chapter_number, retired.operation, retired.status,
                       retired.attempts, retired.total_tokens, retired.seconds, stamp,
                       retired.id}));
      connection.execute("DELETE FROM ai_invocation_text_uses WHERE session_id = ?",
                         json::array({retired.id}));
      // Has to share the commit with the upsert above: a row left behind after being added would
      // be selected and counted again by the next run.
      connection.execute("DELETE FROM ai_invocation_sessions WHERE id = ?",
                         json::array({retired.id}));
    }
    connection.commit();
  });
  release_free_pages(connection);
}

}  // namespace

long long folded_session_records() {
  return env::non_negative_or("AI_SESSION_FOLDED_RECORDS", kDefaultFoldedRecords);
}

// Newest first by rowid, the OFFSET skips the rows to keep and LIMIT -1 takes all the rest: with
// 40 folded sessions and 32 kept, the 8 oldest come back. Finding none ends the run before the
// variable values are queried.
void retire_folded_sessions(DatabaseConnection& db, const std::string& novel_id) {
  // The folded sessions are the book's oldest trimmed ones, so those past
  // the newest kept are its oldest; the index holds only folded ones.
  const auto rows = db.fetch_all(
      "SELECT id, operation, status, context_json, prompt_snapshot_json, created_at, updated_at, "
      "(julianday(updated_at) - julianday(created_at)) * 86400.0 AS seconds FROM "
      "ai_invocation_sessions "
      "WHERE novel_id = ? AND snapshot_kept = 0 AND attempts_json = '[]' AND status IN "
      "('completed', 'failed', "
      "'cancelled') ORDER BY rowid DESC LIMIT -1 OFFSET ?",
      json::array({novel_id, folded_session_records()}));
  if (rows.empty()) return;
  const std::set<std::string> sources = sources_of_current_values(db);
  std::vector<Retirement> due;
  for (const auto& row : rows) {
    // Sources are left out after the OFFSET has been applied, so they don't use up places among
    // the newest kept; they simply come back as candidates in later runs.
    if (sources.count(column_text(row, "id")) == 0) due.push_back(retirement_of(row));
  }
  // Each batch takes its own write turn, so other writers can get in between. 70 due sessions go
  // as 32, 32 and 6, the min keeping the last end within the vector.
  for (std::size_t start = 0; start < due.size(); start += kRetireBatch) {
    const auto end =
        due.begin() + static_cast<std::ptrdiff_t>(std::min(due.size(), start + kRetireBatch));
    write_retirements(
        db, novel_id,
        std::vector<Retirement>(due.begin() + static_cast<std::ptrdiff_t>(start), end));
  }
}

std::optional<SessionTotals> retired_session_totals(DatabaseConnection& db,
                                                    const std::string& session_id) {
  // An id with a space could match two neighbouring ids in the stored list, so it is refused along
  // with the empty one.
  if (session_id.empty() || session_id.find(' ') != std::string::npos) return std::nullopt;
  // Padding both sides with spaces makes only whole ids match: "s1" is not found in a list holding
  // just "s12".
  const auto row = db.fetch_one(
      "SELECT novel_id, chapter_number, operation, status, sessions, attempts, total_tokens, "
      "seconds, first_at, "
      "last_at FROM ai_invocation_session_totals WHERE instr(' ' || session_ids || ' ', ' ' || ? "
      "|| ' ') > 0 LIMIT 1",
      json::array({session_id}));
  if (!row) return std::nullopt;
  const json seconds = row->value("seconds", json(0));
  return SessionTotals{.novel_id = column_text(*row, "novel_id"),
                       .chapter_number = integer_of(row->value("chapter_number", json(0))),
                       .operation = column_text(*row, "operation"),
                       .status = column_text(*row, "status"),
                       .sessions = integer_of(row->value("sessions", json(0))),
                       .attempts = integer_of(row->value("attempts", json(0))),
                       .total_tokens = integer_of(row->value("total_tokens", json(0))),
                       .seconds = seconds.is_number() ? seconds.get<double>() : 0.0,
                       .first_at = column_text(*row, "first_at"),
                       .last_at = column_text(*row, "last_at")};
}

}  // namespace vellumor::persistence
