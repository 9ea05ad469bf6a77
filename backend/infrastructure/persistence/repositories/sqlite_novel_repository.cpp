/*
 * Stores novels in table `novels` and maps its rows back to domain objects. Each write here builds
 * one SQL statement with bound values and hands it to write(), which passes it to routed_write.
 * Most reads go through read_novels(), while the autopilot query first tries a joined query on a
 * connection pool and then falls back to a plain one. Novel reads that hit storage corruption log
 * it, put a notice in `corruption_notice_` under `notice_mu_` and answer empty, so a caller tells
 * "damaged" from "not found" by calling consume_sqlite_corruption_warning() afterwards. Other
 * storage errors of the plain reads reach the caller.
 */
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"

#include <stdexcept>

#include "common/text/code_points.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/novel_listing_query.h"
#include "infrastructure/persistence/database/sql_text.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/repositories/novel_mapper.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

// Created on the first call, so it does not depend on the order in which static objects of other
// files are initialized.
auto& sqlite_novel_repository_log() {
  static auto logger = logging::get_logger("persistence.novel_repository");
  return logger;
}

// Columns, marks and updates come from one pass over kNovelColumns, so they cannot drift apart.
// With only `id`, `slug` and `created_at` in the list, the text would be "INSERT INTO novels (id,
// slug, created_at) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET slug = excluded.slug". Built
// once and reused by every save().
const std::string& save_sql() {
  static const std::string sql = [] {
    std::string columns;
    std::string marks;
    std::string updates;
    for (std::string_view column : kNovelColumns) {
      if (!columns.empty()) {
        columns += ", ";
        marks += ", ";
      }
      columns += column;
      marks += "?";
      // Skipped only for the update part: both columns are already in the insert lists above. `id`
      // is the conflict key, and `created_at` must keep its first stored value. The separator
      // below tests `updates` itself because skipped columns would otherwise leave a stray comma.
      if (column == "id" || column == "created_at") continue;
      if (!updates.empty()) updates += ", ";
      updates += std::string(column) + " = excluded." + std::string(column);
    }
    // Updated in place: a replace would delete the novel's cascading rows.
    return "INSERT INTO novels (" + columns + ") VALUES (" + marks +
           ") ON CONFLICT(id) DO UPDATE SET " + updates;
  }();
  return sql;
}

}  // namespace

// `where` becomes part of the SQL text, so it must hold fixed text only, with values passed
// through `params`. Nothing is caught here: each caller decides what a corrupted file means for
// its own answer.
std::vector<domain::Novel> SqliteNovelRepository::read_novels(std::string_view where,
                                                              const json& params) {
  std::vector<domain::Novel> novels;
  db_.get_connection().for_each_row(
      novel_select() + std::string(where), params,
      [&](const RowView& row) { novels.push_back(novel_from_columns(row)); });
  return novels;
}

SqliteNovelRepository::SqliteNovelRepository(DatabaseConnection& db) : db_(db) {}

void SqliteNovelRepository::write(std::string_view sql, const json& params) {
  routed_write(db_, sql, params);
}

void SqliteNovelRepository::save(const domain::Novel& novel) {
  const json row = novel_to_row(novel, timestamps::iso_utc_naive());
  json params = json::array();
  // The values must follow the order of kNovelColumns, the order of the marks in save_sql().
  // novel_to_row has to supply a key for every listed column, since looking up a missing key in a
  // const json is undefined.
  for (std::string_view column : kNovelColumns) params.push_back(row[std::string(column)]);
  write(save_sql(), params);
}

// A patch of {"slug": "x"} sets `slug` and then `updated_at`, with the parameters "x", the current
// time and the novel id. An id that matches no row changes nothing.
void SqliteNovelRepository::patch(const domain::NovelId& novel_id,
                                  const nlohmann::ordered_json& fields) {
  // Tested before the type check, so null or an empty array counts as "nothing to do" and does not
  // throw.
  if (fields.is_null() || fields.empty()) return;
  if (!fields.is_object()) throw std::invalid_argument("novel patch fields must be a map");
  // Column names are spliced into the statement, so every name is checked
  // against the fixed list before anything is written.
  std::string assignments;
  json params = json::array();
  for (const auto& [column, value] : fields.items()) {
    if (!is_novel_patch_column(column)) throw std::invalid_argument(kUnknownColumn + column);
    // Assigning the column here as well would set it twice. Each assignment ends in ", ", so the
    // stamp added after the loop closes the list, even when `updated_at` was the sole field given.
    if (column == "updated_at") continue;
    assignments += quote_identifier(column) + " = ?, ";
    params.push_back(novel_patch_value(value));
  }
  assignments += "updated_at = ?";
  params.push_back(timestamps::iso_utc_naive());
  params.push_back(novel_id.value());
  write("UPDATE novels SET " + assignments + " WHERE id = ?", params);
}

// A newer failure overwrites a notice nobody has fetched yet.
void SqliteNovelRepository::remember_corruption(const std::exception& error) {
  std::lock_guard lock(notice_mu_);
  corruption_notice_ = text::head(error.what(), kCorruptionNoticeLength);
}

// `column` is spliced into the SQL, so callers must pass a fixed column name, as the two lookups
// below do; `value` is bound. `log_what` serves only the log line.
std::optional<domain::Novel> SqliteNovelRepository::find_one(std::string_view column,
                                                             std::string_view value,
                                                             const char* log_what) {
  try {
    auto novels =
        read_novels("WHERE " + std::string(column) + " = ?", json::array({std::string(value)}));
    if (novels.empty()) return std::nullopt;
    return std::move(novels.front());
  } catch (const SqliteError& e) {
    if (!is_sqlite_storage_corruption(e)) throw;
    remember_corruption(e);
    VLOG_ERROR(sqlite_novel_repository_log(),
               "SQLite storage corruption while reading novel {}={}: {}", log_what, value,
               e.what());
    return std::nullopt;
  }
}

std::optional<domain::Novel> SqliteNovelRepository::get_by_id(const domain::NovelId& novel_id) {
  return find_one("id", novel_id.value(), "id");
}

std::optional<domain::Novel> SqliteNovelRepository::get_by_slug(std::string_view slug) {
  return find_one("slug", slug, "slug");
}

std::vector<domain::Novel> SqliteNovelRepository::list_all() {
  try {
    return read_novels("ORDER BY created_at DESC", json::array());
  } catch (const SqliteError& e) {
    if (!is_sqlite_storage_corruption(e)) throw;
    remember_corruption(e);
    VLOG_ERROR(sqlite_novel_repository_log(),
               "SQLite storage corruption while listing novels; returning empty list. {}",
               e.what());
    return {};
  }
}

std::vector<domain::Novel> SqliteNovelRepository::find_by_autopilot_status(
    domain::AutopilotStatus status) {
  return find_by_autopilot_status(domain::to_text(status));
}

// The catch takes every std::exception because opening the pool can fail as well as the query.
// Corruption ends in an empty list at once, as the plain query would read the same damaged file;
// any other failure is logged and goes on to fallback_by_status().
std::vector<domain::Novel> SqliteNovelRepository::find_by_autopilot_status(
    std::string_view status) {
  try {
    // The pool of this handle's own file: the process-wide pool keeps the
    // first path it was asked for.
    auto pool = get_connection_pool(db_.db_path(), /*pool_size=*/0, /*force_new=*/false);
    return find_novels_with_chapters_optimized(*pool, status);
  } catch (const std::exception& e) {
    if (is_sqlite_storage_corruption(e)) {
      remember_corruption(e);
      VLOG_ERROR(sqlite_novel_repository_log(),
                 "SQLite storage corruption in autopilot novel query; returning empty list. {}",
                 e.what());
      return {};
    }
    VLOG_WARN(sqlite_novel_repository_log(), "优化查询失败，降级到原查询: {}", e.what());
  }
  return fallback_by_status(status);
}

std::vector<domain::Novel> SqliteNovelRepository::fallback_by_status(std::string_view status) {
  try {
    // Stamps may separate date and time with "T" or a space. As "T" sorts after a space, "T08:00"
    // would rank as newer than " 09:00" of the same day without the replace.
    return read_novels("WHERE autopilot_status = ? ORDER BY replace(updated_at, 'T', ' ') DESC",
                       json::array({std::string(status)}));
  } catch (const SqliteError& e) {
    if (!is_sqlite_storage_corruption(e)) throw;
    remember_corruption(e);
    VLOG_ERROR(sqlite_novel_repository_log(),
               "SQLite storage corruption in autopilot fallback query; returning empty list. {}",
               e.what());
    return {};
  }
}

void SqliteNovelRepository::delete_(const domain::NovelId& novel_id) {
  write("DELETE FROM novels WHERE id = ?", json::array({novel_id.value()}));
  // The delete may still be queued when this is logged, and the line also appears for an id that
  // had no row.
  VLOG_INFO(sqlite_novel_repository_log(), "Deleted novel: {}", novel_id.value());
}

// Unlike the lookups above, this catches no corruption: a storage error reaches the caller and is
// not reported as "does not exist".
bool SqliteNovelRepository::exists(const domain::NovelId& novel_id) {
  return db_.fetch_one("SELECT 1 FROM novels WHERE id = ?", json::array({novel_id.value()}))
      .has_value();
}

std::optional<std::string> SqliteNovelRepository::consume_sqlite_corruption_warning() {
  std::lock_guard lock(notice_mu_);
  std::optional<std::string> notice = std::move(corruption_notice_);
  // Moving from an optional leaves it holding a moved-from string, so without the reset the next
  // call would return a notice again.
  corruption_notice_.reset();
  return notice;
}

}  // namespace vellumor::persistence
