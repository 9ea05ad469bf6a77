/*
 * Stores macro diagnosis results in the `macro_diagnosis_results` table and reads them back as
 * JSON maps. Rows go in with their two list columns as ready JSON text; the reads that return rows
 * select the same columns and pass them through one converter, which turns that text back into
 * JSON. A row is later marked resolved in place, which takes it out of the unresolved lookup while
 * the other reads still find it.
 */
#include "infrastructure/persistence/repositories/sqlite_macro_diagnosis_repository.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"

namespace vellumor::persistence {

namespace {

using nlohmann::json;

// Shared by the three row-returning reads, so their maps have the same keys. `context_patch` and
// `total_words_at_run` are written by insert() but not selected here.
constexpr char kRowColumns[] =
    "id, novel_id, trigger_reason, trait, conflict_tags, breakpoints, breakpoint_count, status, "
    "resolved, "
    "resolved_at, resolved_by, error_message, created_at";

// Parses without exceptions, so empty or malformed text gives an empty array instead of failing
// the read. Valid JSON of another type passes through: a stored `{"a":1}` comes back as an object.
json decoded_list(const Row& row, const char* column) {
  const std::string stored = json_columns::text(row, column);
  if (stored.empty()) return json::array();
  json value = json::parse(stored, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? json::array() : value;
}

json diagnosis_row(const Row& row) {
  json map = row;
  map["conflict_tags"] = decoded_list(row, "conflict_tags");
  map["breakpoints"] = decoded_list(row, "breakpoints");
  const auto resolved = row.find("resolved");
  // Becomes a real boolean: a stored 1 gives true, while 0, NULL or a non-numeric value gives
  // false.
  map["resolved"] =
      resolved != row.end() && resolved->is_number() && resolved->get<long long>() != 0;
  for (const char* column :
       {"resolved_at", "resolved_by", "error_message", "trigger_reason", "trait"}) {
    map[column] = json_columns::text(row, column);
  }
  return map;
}

}  // namespace

SqliteMacroDiagnosisRepository::SqliteMacroDiagnosisRepository(DatabaseConnection& db) : db_(db) {}

void SqliteMacroDiagnosisRepository::insert(const MacroDiagnosisRow& row) {
  // `resolved` and `created_at` are not bound, so the table's own defaults apply to them. A
  // missing context patch is passed as a JSON null, and a negative word count such as -5 is stored
  // as 0.
  db_.execute(
      "INSERT INTO macro_diagnosis_results (id, novel_id, trigger_reason, trait, conflict_tags, "
      "breakpoints, "
      "breakpoint_count, status, error_message, context_patch, total_words_at_run) VALUES (?, ?, "
      "?, ?, ?, ?, ?, ?, ?, "
      "?, ?)",
      json::array({row.id, row.novel_id, row.trigger_reason, row.trait, row.conflict_tags_json,
                   row.breakpoints_json, row.breakpoint_count, row.status, row.error_message,
                   row.context_patch ? json(*row.context_patch) : json(),
                   std::max(0LL, row.total_words_at_run)}));
}

std::optional<json> SqliteMacroDiagnosisRepository::latest(const std::string& novel_id) {
  // `rowid` breaks ties between rows with equal `created_at`, so the later insert normally wins.
  const auto row = db_.fetch_one(
      std::string("SELECT ") + kRowColumns +
          " FROM macro_diagnosis_results WHERE novel_id = ? ORDER BY created_at DESC, "
          "rowid DESC LIMIT 1",
      json::array({novel_id}));
  if (!row) return std::nullopt;
  return diagnosis_row(*row);
}

std::vector<json> SqliteMacroDiagnosisRepository::list(const std::string& novel_id, int limit) {
  std::vector<json> rows;
  // SQLite reads a negative limit as no limit; 0 gives an empty list.
  for (const auto& row :
       db_.fetch_all(std::string("SELECT ") + kRowColumns +
                         " FROM macro_diagnosis_results WHERE novel_id = ? ORDER BY created_at "
                         "DESC, rowid DESC LIMIT ?",
                     json::array({novel_id, limit}))) {
    rows.push_back(diagnosis_row(row));
  }
  return rows;
}

// Skips rows of any other status, even newer ones. If A and then B are completed and B gets
// resolved, this returns A.
std::optional<json> SqliteMacroDiagnosisRepository::latest_unresolved(const std::string& novel_id) {
  const auto row = db_.fetch_one(
      std::string("SELECT ") + kRowColumns +
          " FROM macro_diagnosis_results WHERE novel_id = ? AND status = 'completed' AND "
          "resolved = 0 ORDER BY created_at DESC, rowid DESC LIMIT 1",
      json::array({novel_id}));
  if (!row) return std::nullopt;
  return diagnosis_row(*row);
}

// Both ids must match, so a diagnosis of another novel counts as absent.
bool SqliteMacroDiagnosisRepository::exists(const std::string& novel_id,
                                            const std::string& diagnosis_id) {
  return db_
      .fetch_one("SELECT 1 FROM macro_diagnosis_results WHERE id = ? AND novel_id = ?",
                 json::array({diagnosis_id, novel_id}))
      .has_value();
}

void SqliteMacroDiagnosisRepository::mark_resolved(const std::string& novel_id,
                                                   const std::string& diagnosis_id,
                                                   const std::string& resolved_at,
                                                   const std::string& resolved_by) {
  // Leaves `status` alone. A repeated call overwrites the earlier time and resolver, and an
  // unmatched id pair updates nothing.
  db_.execute(
      "UPDATE macro_diagnosis_results SET resolved = 1, resolved_at = ?, resolved_by = ? WHERE id "
      "= ? AND novel_id = ?",
      json::array({resolved_at, resolved_by, diagnosis_id, novel_id}));
}

}  // namespace vellumor::persistence
