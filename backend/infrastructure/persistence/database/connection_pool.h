#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

// Thrown when no idle connection came back within the pool's timeout.
class PoolExhaustedError : public std::runtime_error {
 public:
  PoolExhaustedError() : std::runtime_error("数据库连接池耗尽") {}
};

// A small set of ready connections to one database file, borrowed for a
// block and given back. Statements on pooled connections go to the database
// directly (outside the single-writer rule); a block that writes commits
// itself.
//
// Thread safety: any thread may borrow; a connection has one borrower at a time.
class SQLiteConnectionPool final : public RowReader {
 public:
  static constexpr int kDefaultPoolSize = 5;
  static constexpr double kDefaultTimeoutSeconds = 30.0;

  // A scoped borrow: gives the connection back when it ends, as the block left
  // it, except that a block ending by an exception has its open transaction
  // rolled back: an idle connection must never hold the write lock.
  class Lease {
   public:
    Lease(SQLiteConnectionPool& pool, std::unique_ptr<SqliteConnection> connection);
    Lease(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    SqliteConnection& operator*() const { return *connection_; }
    SqliteConnection* operator->() const { return connection_.get(); }

   private:
    SQLiteConnectionPool* pool_;
    std::unique_ptr<SqliteConnection> connection_;
    int uncaught_at_start_;  // exceptions in flight when the borrow began
  };

  // `pool_size` 0 gives 5; `timeout_seconds` 0 gives 30 (both the longest
  // wait for an idle connection and each connection's busy wait). Creates the
  // folder of the file; opens nothing yet.
  explicit SQLiteConnectionPool(std::string db_path, int pool_size = 0,
                                double timeout_seconds = 0.0);
  SQLiteConnectionPool(const SQLiteConnectionPool&) = delete;
  SQLiteConnectionPool& operator=(const SQLiteConnectionPool&) = delete;
  ~SQLiteConnectionPool() override;

  // Opens the connections, once. Throws SqliteError when one cannot be opened.
  void initialize();

  // Borrows an idle connection, waiting at most the timeout. Throws
  // PoolExhaustedError when none comes back in time.
  Lease get_connection();

  Cursor execute(std::string_view sql, const nlohmann::json& params);
  // Runs and commits, retrying while the database reports a lock:
  // `max_retries` attempts, waiting min(0.15 * 2^n, 2.5) s after attempt n.
  // REQUIRES: max_retries >= 1.
  Cursor execute_with_retry(std::string_view sql, const nlohmann::json& params,
                            int max_retries = 8);
  std::optional<Row> fetch_one(std::string_view sql, const nlohmann::json& params);
  Rows fetch_all(std::string_view sql, const nlohmann::json& params) override;

  // Checkpoints and closes the idle connections; borrowed ones are not closed.
  void close_all();
  // `pool_size`, `available_connections`, `total_created`, `total_borrowed`,
  // `total_returned`, `avg_wait_time_ms`.
  nlohmann::json get_stats() const;
  // Borrows a connection and runs SELECT 1; false (logged) on any failure.
  bool health_check();

  const std::string& db_path() const { return db_path_; }
  int pool_size() const { return pool_size_; }
  double timeout_seconds() const { return timeout_seconds_; }

 private:
  void give_back(std::unique_ptr<SqliteConnection> connection);
  std::unique_ptr<SqliteConnection> open_connection() const;

  // Immutable after construction.
  const std::string db_path_;
  const int pool_size_;
  const double timeout_seconds_;

  std::recursive_mutex init_mu_;
  bool initialized_ = false;  // Guarded by init_mu_.

  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::deque<std::unique_ptr<SqliteConnection>> idle_;  // Guarded by mu_.

  std::atomic<long long> connections_created_{0};
  std::atomic<long long> connections_borrowed_{0};
  std::atomic<long long> connections_returned_{0};
  std::atomic<long long> wait_count_{0};
  std::atomic<double> wait_time_total_{0.0};
};

// The process-wide pool: the first call creates it for `db_path` (or the
// default database path), initialises it and keeps it; later calls return it
// and ignore their argument.
SQLiteConnectionPool& get_connection_pool(const std::optional<std::string>& db_path = std::nullopt);

// A registry of pools keyed by the path text as given. Creates (and
// initialises) a pool when the path has none or `force_new` is set; the
// replaced pool stays open for its other holders.
std::shared_ptr<SQLiteConnectionPool> get_connection_pool(const std::string& db_path, int pool_size,
                                                          bool force_new);

}  // namespace vellumor::persistence
