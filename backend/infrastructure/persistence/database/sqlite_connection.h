#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/busy_wait.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellumor::persistence {

// One result row: a JSON object from column name to value (null, integer,
// real, text, or binary for a BLOB).
using Row = nlohmann::json;
using Rows = std::vector<Row>;

// What a statement answers. Rows are read in full when the statement runs, so a
// cursor holds no database resource and outlives its connection.
class Cursor {
 public:
  Cursor() = default;
  Cursor(std::vector<std::string> columns, Rows rows, std::int64_t rowcount,
         std::int64_t lastrowid);

  // The answer of a statement that was queued for the writer instead of run:
  // rowcount 1, no rows.
  static Cursor queued();

  // The next row, or nullopt when none is left.
  std::optional<Row> fetchone();
  // Every remaining row.
  Rows fetchall();

  // Rows changed by INSERT/UPDATE/DELETE/REPLACE; -1 for other statements.
  std::int64_t rowcount() const { return rowcount_; }
  std::int64_t lastrowid() const { return lastrowid_; }
  const std::vector<std::string>& columns() const { return columns_; }
  bool is_queued() const { return queued_; }

 private:
  std::vector<std::string> columns_;
  Rows rows_;
  std::size_t next_ = 0;
  std::int64_t rowcount_ = -1;
  std::int64_t lastrowid_ = 0;
  bool queued_ = false;
};

// One row of a read being stepped (SqliteConnection::for_each_row): its
// columns by index, in the statement's order, with no row built. Valid only
// inside the callback it is handed to.
class RowView {
 public:
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };

  Kind kind(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // The text of a text column; it ends with the callback.
  std::string_view text(int column) const;
  // The row as execute() answers it.
  Row row() const;

 private:
  friend class SqliteConnection;
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}

  sqlite3_stmt* stmt_;
};

// Something statements can be given to: a connection, or the collector of a
// queued transaction block.
class StatementExecutor {
 public:
  virtual ~StatementExecutor() = default;

  // `params` is a JSON array of positional values (null or a scalar count as
  // no parameters / one parameter). Every value is bound, never spliced.
  virtual Cursor execute(std::string_view sql, const nlohmann::json& params) = 0;
  Cursor execute(std::string_view sql);
};

// One open SQLite connection. Transaction model: when no transaction is open,
// an INSERT/UPDATE/DELETE/REPLACE first opens a deferred transaction that stays
// open until commit() or rollback(); other statements run in autocommit mode
// unless a transaction is open; execute_script() commits first.
//
// Statements are prepared once per connection and kept (a bounded cache keyed
// by the statement text): the hot read paths run the same few statements.
//
// Thread safety: calls are serialised by an internal mutex, so a connection can
// be handed between threads (the pool) and closed from another thread
// (shutdown); a statement on a closed connection throws.
class SqliteConnection final : public StatementExecutor {
 public:
  // Opens `path`, creating the file when missing, with a busy wait of
  // `busy_timeout_ms`. Throws SqliteError naming the path.
  static std::unique_ptr<SqliteConnection> open(const std::string& path, int busy_timeout_ms);
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection() override;

  using StatementExecutor::execute;
  // Runs one statement (trailing blanks and comments allowed). Throws SqliteError.
  Cursor execute(std::string_view sql, const nlohmann::json& params) override;

  // Runs one read and hands each row to `on_row` as it is stepped: whole-book
  // reads map columns straight into their records instead of first building
  // a generic row each. `on_row` runs under the connection's lock and must not
  // use the connection. Throws SqliteError, and what `on_row` throws.
  void for_each_row(std::string_view sql, const nlohmann::json& params,
                    const std::function<void(const RowView&)>& on_row);

  // Commits any open transaction, then runs every statement of `script`.
  void execute_script(std::string_view script);

  // No-ops when no transaction is open. Inside a write group they act on the
  // current member only (see begin_group).
  void commit();
  void rollback();
  bool in_transaction() const;
  // True when the open transaction has written (it holds the write lock).
  bool holds_write_transaction() const;
  // BEGIN (IMMEDIATE); inside a write group nothing: the group already holds
  // the write lock and the member's savepoint frames the work.
  void begin(bool immediate);

  // Group commit, for the single writer: one transaction around several
  // commands, each a member in a savepoint of its own. While a group is
  // open, commit() keeps the member's work so far in the group and
  // rollback() undoes the member's work since then; nothing reaches the file
  // before commit_group(). Should SQLite roll the whole transaction back
  // (a full disk, an I/O error), every later statement, commit and member
  // boundary throws instead of running outside the group, so the caller can
  // abandon the group and run its commands one by one.
  // REQUIRES for begin_group: no transaction is open.
  void begin_group();
  void begin_group_member();
  void end_group_member(bool keep);
  void commit_group();            // throws; the group is closed either way
  void abandon_group() noexcept;  // rolls back whatever the group still holds
  bool in_group() const;

  // How long a statement waits in all for a lock another connection holds,
  // looking again soon after it is asked and less often the longer it waits.
  void set_busy_timeout(int busy_timeout_ms);
  int busy_timeout_ms() const;

  // A truncating WAL checkpoint that waits at most `busy_timeout_ms` for
  // readers (the connection's own timeout is restored afterwards). Returns
  // true when the WAL was fully reset. Throws SqliteError on failure.
  bool checkpoint_truncate(int busy_timeout_ms);
  // Copies what the WAL holds into the database as far as the readers allow,
  // without waiting for anyone or blocking the writer. Throws SqliteError.
  void checkpoint_passive();
  // Hands this connection's WAL checkpoints to `on_commit`, called after
  // each of its commits with the frames the WAL then holds, in place of
  // SQLite's own checkpoint, which copies the WAL into the database and syncs
  // it inside the commit that passes 1,000 pages. `on_commit` runs inside the
  // committing statement: it must not use the connection, nor wait. A later
  // `PRAGMA wal_autocheckpoint` undoes it.
  void hand_checkpoints_to(std::function<void(int wal_frames)> on_commit);

  // Closes the connection; later statements throw. Never throws.
  void close() noexcept;
  bool is_closed() const;
  // Hands the page cache's unused pages back (the pages stay in the system's
  // file cache); answers the bytes freed. The cache fills again as pages are
  // read. Any thread; a closed connection frees nothing.
  std::size_t release_cached_pages();
  // Finalizes the cached statements when none ran since the last call (a
  // connection idle for a whole round); answers how many. Statements made
  // again during a load lie scattered over the pages it freed and keep them
  // from going back once it is over; the next use prepares them again. Any
  // thread.
  std::size_t release_unused_statements();

  const std::string& path() const { return path_; }
  // Statements run through execute() since the connection opened: the cost
  // of a use case in queries.
  std::uint64_t statements_run() const;

 private:
  // A prepared statement and what its text says about it.
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;  // null for blank text or only comments
    bool dml = false;
  };
  // The more distinct texts than this, the cache starts afresh: dynamic
  // statements (column lists built per call) must not grow it without end.
  static constexpr std::size_t kStatementCacheLimit = 96;

  // Statement texts as keys, looked up without a copy of the text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  SqliteConnection(sqlite3* db, std::string path, int busy_timeout_ms);
  sqlite3* checked_db() const;  // REQUIRES: mu_ held
  // REQUIRES: mu_ held; throws when a group is open but its transaction is gone.
  void check_group_locked(sqlite3* db) const;
  // Runs one of the connection's own fixed statements (transaction and
  // savepoint control), prepared once. REQUIRES: mu_ held; `sql` a literal.
  void exec_locked(const char* sql);
  const Prepared& prepared_locked(std::string_view sql);  // REQUIRES: mu_ held
  void begin_locked(const char* begin_sql);               // REQUIRES: mu_ held
  void note_commit_locked(sqlite3* db);                   // REQUIRES: mu_ held
  void finalize_statements_locked() noexcept;             // REQUIRES: mu_ held

  // Immutable after construction.
  const std::string path_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  sqlite3* db_;
  int busy_timeout_ms_;
  BusyWait busy_wait_;  // the state of the installed busy handler
  bool in_group_ = false;
  std::uint64_t statements_run_ = 0;
  std::uint64_t statements_run_at_release_ =
      0;                               // statements_run_ at the last release_unused_statements()
  std::int64_t changes_at_begin_ = 0;  // total changes when the open transaction began
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> statements_;
  std::unordered_map<std::string_view, sqlite3_stmt*> control_statements_;  // keyed by literals
  std::function<void(int)> on_wal_commit_;  // set before the connection is shared
};

// A transaction that rolls back in its destructor unless committed.
// REQUIRES: no transaction is open on `connection` (throws SqliteError otherwise).
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };

  explicit Transaction(SqliteConnection& connection, Mode mode = Mode::kDeferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  SqliteConnection& connection_;
  bool done_ = false;
};

}  // namespace vellumor::persistence
