#include "infrastructure/persistence/repositories/routed_write.h"

#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

namespace {

template <class Params>
Cursor execute_routed(DatabaseConnection& db, bool direct, std::string_view sql, Params&& params) {
  try {
    return db.execute(sql, std::forward<Params>(params));
  } catch (...) {
    if (direct) {
      try {
        db.get_connection().rollback();
      } catch (const std::exception&) {
        // The statement's own failure is the one to report.
      }
    }
    throw;
  }
}

template <class Params>
Cursor write_routed(DatabaseConnection& db, std::string_view sql, Params&& params) {
  const bool direct = db.is_direct_mode();
  Cursor cursor = execute_routed(db, direct, sql, std::forward<Params>(params));
  // How the statement ran is the cursor's to tell: the mode read above may
  // have changed before it ran (another thread's bypass came or went). A
  // write that ran here and stayed uncommitted would be this thread's alone,
  // answered as stored while every other reader missed it, and its write
  // lock would hold the writer up.
  if (!cursor.is_queued() && (direct || db.get_connection().holds_write_transaction())) {
    db.get_connection().commit();
  }
  return cursor;
}

}  // namespace

Cursor routed_execute(DatabaseConnection& db, std::string_view sql, const nlohmann::json& params) {
  return execute_routed(db, db.is_direct_mode(), sql, params);
}

Cursor routed_write(DatabaseConnection& db, std::string_view sql, const nlohmann::json& params) {
  return write_routed(db, sql, params);
}

Cursor routed_write(DatabaseConnection& db, std::string_view sql, nlohmann::json&& params) {
  return write_routed(db, sql, std::move(params));
}

std::int64_t routed_write_counted(DatabaseConnection& db, std::string_view sql,
                                  const nlohmann::json& params) {
  if (db.is_direct_mode()) return write_routed(db, sql, params).rowcount();
  // One row back per changed row: the count the writer saw when it ran.
  return static_cast<std::int64_t>(
      db.execute_returning_and_wait(std::string(sql) + " RETURNING 1", nlohmann::json(params))
          .size());
}

}  // namespace vellumor::persistence
