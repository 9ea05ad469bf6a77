#pragma once

#include <exception>
#include <optional>
#include <string>

#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::engine {

// The database a kernel store works on: the process's handle (each thread
// its own connection) in the HTTP process, or the connection pool in the
// worker. Statements on what it lends write at once, outside the persistence
// queue; the stores commit their own writes.
//
// A copyable reference: the handle or pool must outlive every copy (the
// process-wide ones live for good).
class ConnectionHandle {
 public:
  // One connection held for a scope: the thread's own, kept with the thread
  // until the scope ends (persistence::HeldConnection), or a pooled one. A
  // scope left by an exception rolls back whatever transaction it left open,
  // so the connection never keeps a half-done write.
  class Borrowed {
   public:
    explicit Borrowed(persistence::HeldConnection held);
    explicit Borrowed(persistence::SQLiteConnectionPool::Lease lease);
    Borrowed(Borrowed&&) noexcept = default;
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    Borrowed& operator=(Borrowed&&) = delete;
    ~Borrowed();

    persistence::SqliteConnection& operator*() const { return *connection_; }
    persistence::SqliteConnection* operator->() const { return connection_; }

   private:
    // Exactly one of the two owns the connection.
    std::optional<persistence::HeldConnection> held_;
    std::optional<persistence::SQLiteConnectionPool::Lease> lease_;
    persistence::SqliteConnection* connection_;  // the one they own
    int uncaught_at_start_;
  };

  explicit ConnectionHandle(persistence::DatabaseConnection& database);
  explicit ConnectionHandle(persistence::SQLiteConnectionPool& pool);

  // The calling thread's own connection, or an idle pooled one (waiting at
  // most the pool's timeout; throws PoolExhaustedError "数据库连接池耗尽").
  Borrowed get_connection() const;

  // The file both kinds of handle name: keys of process-wide state.
  const std::string& db_path() const;

 private:
  persistence::DatabaseConnection* database_ = nullptr;
  persistence::SQLiteConnectionPool* pool_ = nullptr;
};

}  // namespace vellumor::engine
