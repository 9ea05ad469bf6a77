#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

struct CommandResult;
struct SqlOperation;
class WalCheckpointer;

// The calling thread's connection of one handle, held for a scope
// (DatabaseConnection::hold_connection). While a hold lives the connection
// stays with its thread: release_thread_connections() and
// close_thread_connections() leave it, as they leave one inside a
// transaction, so no other thread can take it and no idle sweep can close it.
// The hold also shares the connection's lifetime: should close() or
// close_all() close it meanwhile, statements on it throw instead of touching
// a freed connection. A scope that keeps the connection across calls which
// may wait for the writer (each such wait hands the thread's connection
// back) takes a hold instead of keeping get_connection()'s reference.
//
// Thread safety: take, use and end a hold on one thread. Holds nest.
class HeldConnection {
 public:
  HeldConnection(HeldConnection&& other) noexcept;
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  HeldConnection& operator=(HeldConnection&&) = delete;
  ~HeldConnection();

  SqliteConnection& operator*() const { return *connection_; }
  SqliteConnection* operator->() const { return connection_.get(); }

 private:
  friend class DatabaseConnection;
  HeldConnection(std::uint64_t handle_id, std::shared_ptr<SqliteConnection> connection);

  std::uint64_t handle_id_;
  // Shared with the thread's slot and the handle's list of connections; null once moved from.
  std::shared_ptr<SqliteConnection> connection_;
};

// A source of rows: the database handle or the connection pool.
class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual Rows fetch_all(std::string_view sql, const nlohmann::json& params) = 0;
};

// The way to the database file for every store. Each thread gets its own
// connection with the standard pragmas (the reader pragmas on every thread
// but the writer), so readers never wait on each other or on the writer (WAL).
// Their WAL checkpoints are the handle's checkpointer's, on a thread of its
// own: a commit never copies the WAL into the database file nor syncs it.
// A thread that serves many short requests hands its reader connection back
// after each (release_thread_connections), so the connections open stay about
// as many as the requests running at once, not as the threads that ever read. Statements given to
// execute(), execute_many(), transaction() and commit() follow the single-writer rule: on the
// writer thread or under a direct-write bypass they run directly; elsewhere a mutating statement
// becomes a persistence command and the call answers the queued cursor at once (the write happens
// later, on the writer). Paths that must read their own write use execute_and_wait() /
// transaction_and_wait(), which return once the writer has committed it.
// Off the writer thread, a direct transaction(), execute_many() or
// *_and_wait() write holds this process's write turn (WriteTurn) while it
// runs, unless its connection is already inside a write; a bare execute()
// left open for a later commit() does not.
//
// Thread safety: one handle serves every thread of the process.
class DatabaseConnection final : public RowReader {
 public:
  static constexpr int kWalCheckpointInterval = 20;  // counted writes per truncating checkpoint
  // A commit that leaves the WAL this long (in pages) asks for a checkpoint
  // at once, whatever the count: one large transaction (a chapter deleted
  // from a long book) must not leave megabytes in the WAL for 19 more writes.
  static constexpr int kWalCheckpointFrames = 1000;
  static constexpr std::chrono::milliseconds kDefaultWriteWait{30000};

  // Bootstraps the file at once with the schema and migrations of `asset_dir`.
  // Throws SqliteError naming the file when it cannot be opened or set up.
  DatabaseConnection(std::string db_path, std::filesystem::path asset_dir);
  // The same with the backend's own asset folder.
  explicit DatabaseConnection(std::string db_path);
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;
  // Closes every connection the handle opened, without a checkpoint.
  ~DatabaseConnection() override;

  const std::string& db_path() const { return db_path_; }

  // The calling thread's own connection, opened on first use. Statements on it
  // go to the database directly, outside the single-writer rule. The
  // reference is good until the thread next waits for the writer (the wait
  // hands the connection back for other threads) or closes it; a scope that
  // keeps it across other calls holds it with hold_connection() instead.
  SqliteConnection& get_connection();
  // The calling thread's own connection, held for as long as the answer
  // lives (see HeldConnection). REQUIRES: the handle outlives the hold.
  HeldConnection hold_connection();
  // Runs `block` on the thread's connection; commits at the end, rolls back
  // and rethrows when it throws.
  void with_connection(const std::function<void(SqliteConnection&)>& block);

  // Direct mode: `block` runs on the thread's connection, which is committed
  // at the end (one counted write) or rolled back when `block` throws.
  // Queued mode: every statement, reads included, is collected and queued as
  // one batch when `block` ends normally; a throwing block queues nothing.
  // Throws PersistenceQueueNotReady when the batch cannot be queued.
  void transaction(const std::function<void(StatementExecutor&)>& block);
  // transaction() of the one statement.
  void transaction(const SqlOperation& write);

  // Throws PersistenceQueueNotReady when a write must be queued and cannot.
  Cursor execute(std::string_view sql);
  Cursor execute(std::string_view sql, const nlohmann::json& params);
  // The same, handing the parameters of a queued write over instead of copying them.
  Cursor execute(std::string_view sql, nlohmann::json&& params);
  // One statement per parameter set (a JSON array of arrays). Direct: runs
  // them and commits (one counted write); a failing set rolls the whole call
  // back before the error passes on. Queued: one batch command.
  void execute_many(std::string_view sql, const nlohmann::json& params_list);
  // Direct mode: commits the thread's connection (one counted write). Queued
  // mode: nothing (the writer commits), unless a statement of this thread ran
  // directly all the same (another thread's bypass was held when it ran) and
  // its write waits uncommitted on the thread's connection: that is committed.
  void commit();
  // Commits the calling thread's connection and counts one write whatever the
  // mode: the commit of the writer's command handlers.
  void commit_on_writer();

  std::optional<Row> fetch_one(std::string_view sql);
  std::optional<Row> fetch_one(std::string_view sql, const nlohmann::json& params);
  Rows fetch_all(std::string_view sql);
  Rows fetch_all(std::string_view sql, const nlohmann::json& params) override;

  // Runs the statement and returns once it is committed, in either mode. In
  // queued mode it waits for the writer and throws the writer's error
  // (SqliteError with its code); PersistenceQueueNotReady without a queue;
  // std::runtime_error when `timeout` passes first.
  void execute_and_wait(std::string_view sql, const nlohmann::json& params,
                        std::chrono::milliseconds timeout = kDefaultWriteWait);
  // A writing statement that returns rows (UPDATE … RETURNING): runs it as
  // execute_and_wait() does and answers its rows once it is committed.
  // `on_queued` runs once the statement is handed to the writer (or, in
  // direct mode, has run), before the wait.
  Rows execute_returning_and_wait(std::string_view sql, nlohmann::json&& params,
                                  const std::function<void()>& on_queued = {},
                                  std::chrono::milliseconds timeout = kDefaultWriteWait);
  // The same, running `then_sql` with the same parameters after `sql` and
  // before the commit: one write that answers the rows of one table and
  // writes another (a chapter's row and its text).
  Rows execute_returning_then_and_wait(std::string_view sql, std::string_view then_sql,
                                       nlohmann::json&& params,
                                       const std::function<void()>& on_queued = {},
                                       std::chrono::milliseconds timeout = kDefaultWriteWait);
  // transaction() that returns once the batch is committed (or throws as above).
  void transaction_and_wait(const std::function<void(StatementExecutor&)>& block,
                            std::chrono::milliseconds timeout = kDefaultWriteWait);

  // Direct mode: the writes `block` makes on this thread (each transaction(),
  // execute() or commit() of its own) reach the file in one commit, counted
  // as one write, within this process's write turn; a write that fails still
  // undoes only itself, and what `block` wrote before an error that leaves
  // it is kept, as when each write committed on its own. Should the shared
  // commit fail, `block` runs once more with every write on its own, so it
  // must be safe to repeat (rows replaced by their key). Queued mode, the
  // writer thread or a transaction already open: runs `block` as it is.
  // REQUIRES: `block` does not wait for the writer (it holds the turn).
  void write_together(const std::function<void()>& block);
  // write_together() of the statements, each a transaction() of its own, in
  // order; the first that fails is undone and its error passes on. Their
  // parameters are all made before the turn is taken: the AI sessions' rows,
  // made inside it, held it three times as long as their writes.
  void write_all_together(const std::vector<SqlOperation>& writes);

  // Checkpoints and closes the calling thread's connection.
  void close();
  // Closes the connections of every thread. Their threads get an error on
  // every later statement. `skip_checkpoint` avoids waiting for the other
  // process's locks at shutdown.
  void close_all(bool skip_checkpoint = false);

  // True when this thread's routed writes run directly.
  bool is_direct_mode() const;
  // Periodic checkpoints that truncated the WAL. They run on a thread of
  // their own, a moment after the write that asked for them.
  std::int64_t checkpoints_run() const;

  // A version of the file's contents, the same for every thread: it moves
  // with every commit, by any connection of any process, that this thread
  // or another one probed since, so an answer read after it was taken holds
  // while it stays the same (and a thread sees it move at its next call
  // after the commit). Each thread looks on a connection of its own that
  // never writes, at the header SQLite publishes in the write-ahead log's
  // shared index (PRAGMA data_version while a writer is publishing it): no
  // lock shared between threads, no system call and no allocation once that
  // connection is open. It stays with its thread until the thread ends or the
  // handle goes; close_all() leaves it. Throws when the file cannot be read.
  std::int64_t data_version();
  // Returns true once no periodic checkpoint is asked for or under way;
  // false when `timeout` passes first.
  bool wait_for_checkpoints(std::chrono::milliseconds timeout) const;
  // Closes the handed-back reader connections no thread has taken for
  // `unused_for`; returns how many. Their page caches and schemas are
  // memory a quiet process does not need.
  std::size_t close_idle_readers(std::chrono::steady_clock::duration unused_for);
  // Hands back the unused page-cache pages of every connection of the
  // handle (the writer's filled to its limit under a load of saves and then
  // kept it for good); answers the bytes freed.
  std::size_t release_cached_pages();
  // Finalizes the cached statements of every connection that ran none since
  // the last call (the writer's, rebuilt in part under a load); answers how
  // many.
  std::size_t release_unused_statements();
  // Handed-back reader connections waiting for a thread.
  std::size_t idle_readers() const;

  // The shared list of this handle's open connections (internal).
  struct ConnectionList;

 private:
  void maybe_checkpoint();
  // The sum of `release` over the open connections, called outside the
  // list's lock (each takes its connection's own).
  std::size_t sum_over_connections(std::size_t (SqliteConnection::*release)());
  // The statement on this thread's connection. A write that began its own
  // transaction there and failed rolls it back before its error passes on.
  Cursor run_direct(std::string_view sql, const nlohmann::json& params);
  // Whether this thread's connection, if it has one, holds a write transaction.
  bool thread_holds_write_transaction() const;
  // The statement on this thread's connection, committed, or rolled back
  // before its error passes on.
  Rows run_committed(std::string_view sql, const nlohmann::json& params,
                     std::string_view then_sql = {});
  // Queues one "execute_sql" command and answers its rows once the writer has
  // committed it; throws the writer's error.
  Rows wait_for_writer(nlohmann::json payload, const std::function<void()>& on_queued,
                       std::chrono::milliseconds timeout);
  void throw_failed(const char* not_ready_message, const CommandResult& result) const;

  // Immutable after construction.
  const std::string db_path_;
  const std::uint64_t id_;
  const std::shared_ptr<ConnectionList> connections_;
  const std::unique_ptr<WalCheckpointer> checkpointer_;

  std::mutex counter_mu_;
  int write_count_ = 0;  // guarded by counter_mu_

  // Moves each time a thread's probe found the file changed since its last
  // look, or a thread probed for the first time (it has nothing to compare).
  std::atomic<std::int64_t> version_{0};
};

// Hands the calling thread's reader connections (of every handle) back for
// other threads to take, except one inside a transaction or held
// (HeldConnection); the writer thread keeps its own. The thread opens or takes one again at its
// next statement.
void release_thread_connections();
// The same (a held connection stays too), but the connections are closed: for a thread whose work
// is done for a while (a backlog's worker), whose connection holds the statements and pages of that
// work that no request thread would use.
void close_thread_connections();

// The process's handle of the default database path (`get_db_path()`),
// created and bootstrapped on first call; later calls do not look at the path
// again.
DatabaseConnection& get_database();
// The process's handle of `db_path` (resolved to an absolute path; texts that
// name the same file share one handle), created on first use. A failed
// bootstrap registers nothing, so the next call tries again.
DatabaseConnection& get_database(const std::string& db_path);

// Where schema.sql and migrations/ live: infrastructure/persistence/database
// under the backend root.
std::filesystem::path default_asset_dir();

}  // namespace vellumor::persistence
