/*
 * Keeps a fixed number of SQLite connections open in a queue and lends each to one borrower at a
 * time. initialize() fills the queue, get_connection() takes from it and wraps the connection in a
 * Lease, and the Lease's destructor passes it to give_back(), which wakes a waiting thread.
 * init_mu_ guards the opening and mu_ the queue; where both are held, init_mu_ is taken first.
 */
#include "infrastructure/persistence/database/connection_pool.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <thread>

#include "common/text/code_points.h"
#include "common/time/backoff.h"
#include "infrastructure/config/private_paths.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/standard_pragmas.h"

namespace vellumor::persistence {
namespace {

auto& connection_pool_log() {
  static auto logger = logging::get_logger("persistence.pool");
  return logger;
}

// The longest give_back() waits for room in a full queue before it closes the connection instead.
constexpr auto kReturnWait = std::chrono::milliseconds(100);

}  // namespace

// Stores how many exceptions are in flight, not just whether there is one, because a lease may
// begin during unwinding. With 1 in flight at the start, the destructor rolls back only if it sees
// 2.
SQLiteConnectionPool::Lease::Lease(SQLiteConnectionPool& pool,
                                   std::unique_ptr<SqliteConnection> connection)
    : pool_(&pool),
      connection_(std::move(connection)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

// The source is left with a null connection, so its destructor returns at once and the connection
// is given back only once.
SQLiteConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_),
      connection_(std::move(other.connection_)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

SQLiteConnectionPool::Lease::~Lease() {
  if (!connection_) return;
  // A write that failed inside its implicit transaction (a constraint, a lock
  // that outlasted the busy wait) leaves that transaction open; back in the
  // idle queue it would hold the write lock against every writer of both
  // processes until some later borrower happened to commit.
  if (std::uncaught_exceptions() > uncaught_at_start_) {
    try {
      connection_->rollback();
    } catch (const std::exception&) {
      // The block's own failure is the one that reaches the caller.
    }
  }
  pool_->give_back(std::move(connection_));
}

SQLiteConnectionPool::SQLiteConnectionPool(std::string db_path, int pool_size,
                                           double timeout_seconds)
    : db_path_(std::move(db_path)),
      pool_size_(pool_size > 0 ? pool_size : kDefaultPoolSize),
      timeout_seconds_(timeout_seconds > 0.0 ? timeout_seconds : kDefaultTimeoutSeconds) {
  const std::filesystem::path parent = std::filesystem::path(db_path_).parent_path();
  // A bare file name such as "app.db" has an empty parent path, and then no folder is created.
  if (!parent.empty()) paths::create_private_directories(parent);
}

SQLiteConnectionPool::~SQLiteConnectionPool() {
  std::lock_guard lock(mu_);
  idle_.clear();  // closes them; borrowed connections must not outlive the pool
}

std::unique_ptr<SqliteConnection> SQLiteConnectionPool::open_connection() const {
  auto connection = SqliteConnection::open(db_path_, static_cast<int>(timeout_seconds_ * 1000.0));
  apply_standard_pragmas(*connection);
  connection->execute("PRAGMA wal_autocheckpoint=100");
  return connection;
}

void SQLiteConnectionPool::initialize() {
  std::lock_guard init_lock(init_mu_);
  if (initialized_) return;
  VLOG_INFO(connection_pool_log(), "初始化 SQLite 连接池: {} (size={})", db_path_, pool_size_);
  for (int i = 0; i < pool_size_; ++i) {
    auto connection = open_connection();
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(connection));
    }
    ++connections_created_;
  }
  initialized_ = true;
  returned_.notify_all();
  VLOG_INFO(connection_pool_log(), "✅ SQLite 连接池初始化完成");
}

SQLiteConnectionPool::Lease SQLiteConnectionPool::get_connection() {
  {
    std::lock_guard init_lock(init_mu_);
    // init_mu_ is recursive because initialize() locks it again on this thread. Threads that
    // arrive during the first opening block here, and that time is not part of the wait measured
    // below.
    if (!initialized_) initialize();
  }
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<SqliteConnection> connection;
  {
    std::unique_lock lock(mu_);
    const auto timeout = std::chrono::duration<double>(timeout_seconds_);
    // The predicate is checked before sleeping and after each wake-up, so an idle connection is
    // taken at once and a wake-up that finds the queue empty goes on waiting within the same
    // timeout.
    if (!returned_.wait_for(lock, timeout, [this] { return !idle_.empty(); })) {
      // Released before logging, so that threads giving connections back are not held up by it.
      lock.unlock();
      VLOG_ERROR(connection_pool_log(), "连接池耗尽，等待超时 {}s", timeout_seconds_);
      throw PoolExhaustedError();
    }
    // Taken from the front and given back at the end, so use rotates through all the connections.
    connection = std::move(idle_.front());
    idle_.pop_front();
  }
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A borrow that timed out has thrown before this point, so the counters and the average wait
  // cover only borrows that succeeded.
  ++connections_borrowed_;
  wait_time_total_.fetch_add(waited);
  ++wait_count_;
  if (waited > 0.1) VLOG_WARN(connection_pool_log(), "获取连接等待时间过长: {:.3f}s", waited);
  return Lease(*this, std::move(connection));
}

void SQLiteConnectionPool::give_back(std::unique_ptr<SqliteConnection> connection) {
  {
    std::unique_lock lock(mu_);
    // The queue is full only when connections were added beside the pool's
    // own; waiting briefly lets a concurrent close_all make room.
    if (static_cast<int>(idle_.size()) >= pool_size_) {
      returned_.wait_for(lock, kReturnWait,
                         [this] { return static_cast<int>(idle_.size()) < pool_size_; });
    }
    if (static_cast<int>(idle_.size()) < pool_size_) {
      idle_.push_back(std::move(connection));
      ++connections_returned_;
      // Unlocked before the notification so that the woken thread does not run straight into a
      // held mutex.
      lock.unlock();
      returned_.notify_one();
      return;
    }
  }
  VLOG_WARN(connection_pool_log(), "连接池已满，关闭连接");
  connection->close();
  ++connections_returned_;
}

// Borrows for this one statement and issues no commit; execute_with_retry() does.
Cursor SQLiteConnectionPool::execute(std::string_view sql, const nlohmann::json& params) {
  Lease lease = get_connection();
  return lease->execute(sql, params);
}

Cursor SQLiteConnectionPool::execute_with_retry(std::string_view sql, const nlohmann::json& params,
                                                int max_retries) {
  for (int attempt = 0;; ++attempt) {
    try {
      // Borrowed afresh for each attempt: when one fails, the lease ends during unwinding, which
      // rolls back and returns the connection before the pause below, so none is held while
      // sleeping.
      Lease lease = get_connection();
      Cursor cursor = lease->execute(sql, params);
      lease->commit();
      return cursor;
    } catch (const SqliteError& e) {
      // With max_retries 8 the failure of attempt 7, the eighth run, is rethrown, so there are at
      // most seven pauses. Errors other than a lock are rethrown at once.
      if (!e.is_locked_or_busy() || attempt + 1 >= max_retries) throw;
      const double wait = backoff::wait_seconds(
          backoff::Backoff{.first_seconds = 0.15, .longest_seconds = 2.5}, attempt);
      VLOG_DEBUG(connection_pool_log(), "DB 锁定，重试 {}/{} (等待 {}ms): {}...", attempt + 1,
                 max_retries, static_cast<long long>(wait * 1000.0),
                 text::head(std::string(sql), 50));
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
  }
}

std::optional<Row> SQLiteConnectionPool::fetch_one(std::string_view sql,
                                                   const nlohmann::json& params) {
  return execute(sql, params).fetchone();
}

Rows SQLiteConnectionPool::fetch_all(std::string_view sql, const nlohmann::json& params) {
  return execute(sql, params).fetchall();
}

void SQLiteConnectionPool::close_all() {
  VLOG_INFO(connection_pool_log(), "关闭所有数据库连接...");
  int closed = 0;
  for (;;) {
    std::unique_ptr<SqliteConnection> connection;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      // One connection is taken out at a time, and mu_ is released before the checkpoint and
      // close, which may be slow. A connection given back while the loop runs is closed too.
      connection = std::move(idle_.front());
      idle_.pop_front();
    }
    try {
      connection->checkpoint_truncate(static_cast<int>(timeout_seconds_ * 1000.0));
    } catch (const std::exception&) {
      // A checkpoint is an optimisation; the WAL stays valid without it.
    }
    // Kept apart from the checkpoint's try block so that a failed checkpoint still leads to a
    // close, and a failed close does not stop the loop.
    try {
      connection->close();
      ++closed;
    } catch (const std::exception& e) {
      VLOG_ERROR(connection_pool_log(), "关闭连接失败: {}", e.what());
    }
  }
  VLOG_INFO(connection_pool_log(), "已关闭 {} 个数据库连接", closed);
}

// The idle count is read under mu_ and the counters one by one without it, so under load the
// figures may not all describe the same moment.
nlohmann::json SQLiteConnectionPool::get_stats() const {
  std::size_t available = 0;
  {
    std::lock_guard lock(mu_);
    available = idle_.size();
  }
  const long long waits = wait_count_.load();
  // Four borrows that waited 0.2 s in total give 50 ms; before the first borrow the result is 0
  // instead of a division by zero.
  const double average_ms =
      waits > 0 ? wait_time_total_.load() / static_cast<double>(waits) * 1000.0 : 0.0;
  return {{"pool_size", pool_size_},
          {"available_connections", available},
          {"total_created", connections_created_.load()},
          {"total_borrowed", connections_borrowed_.load()},
          {"total_returned", connections_returned_.load()},
          {"avg_wait_time_ms", average_ms}};
}

bool SQLiteConnectionPool::health_check() {
  try {
    // An exhausted pool also counts as unhealthy, but only after the full borrow timeout. On a
    // pool not yet initialised this call opens the connections.
    Lease lease = get_connection();
    auto row = lease->execute("SELECT 1 AS ok").fetchone();
    return row && (*row)["ok"] == 1;
  } catch (const std::exception& e) {
    VLOG_ERROR(connection_pool_log(), "数据库健康检查失败: {}", e.what());
    return false;
  }
}

std::shared_ptr<SQLiteConnectionPool> get_connection_pool(const std::string& db_path, int pool_size,
                                                          bool force_new) {
  static std::mutex registry_mu;
  // Allocated once and never deleted, so the registry stays usable while other static objects are
  // destroyed at exit.
  static auto* registry = new std::map<std::string, std::shared_ptr<SQLiteConnectionPool>>();
  // Held through initialize() as well, so two threads asking for the same new path cannot both
  // open a pool; requests for other paths wait too.
  std::lock_guard lock(registry_mu);
  auto it = registry->find(db_path);
  // An existing pool is returned as it is, and `pool_size` is then ignored.
  if (it != registry->end() && !force_new) return it->second;
  auto pool = std::make_shared<SQLiteConnectionPool>(db_path, pool_size);
  // Comes before the registration, so a pool that fails to open throws here and leaves any earlier
  // entry for the path in place.
  pool->initialize();
  (*registry)[db_path] = pool;
  return pool;
}

}  // namespace vellumor::persistence
