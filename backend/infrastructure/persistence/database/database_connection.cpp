#include "infrastructure/persistence/database/database_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/schema_bootstrap.h"
#include "infrastructure/persistence/database/sql_text.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/standard_pragmas.h"
#include "infrastructure/persistence/database/wal_checkpointer.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/database/write_turn.h"
#include "infrastructure/persistence/queue/persistence_queue.h"

namespace vellumor::persistence {

struct DatabaseConnection::ConnectionList {
  struct Idle {
    std::shared_ptr<SqliteConnection> connection;
    std::chrono::steady_clock::time_point since;
  };

  std::mutex mu;
  std::vector<std::shared_ptr<SqliteConnection>> all;  // Guarded by mu.
  // Reader connections no thread holds, the last released on top: its page
  // cache is the warmest. Guarded by mu; every entry is also in `all`.
  std::vector<Idle> idle;

  void remove(const SqliteConnection* connection) {
    std::lock_guard lock(mu);
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const auto& c) { return c.get() == connection; }),
              all.end());
    idle.erase(std::remove_if(idle.begin(), idle.end(),
                              [&](const Idle& i) { return i.connection.get() == connection; }),
               idle.end());
  }

  std::shared_ptr<SqliteConnection> take_idle() {
    std::lock_guard lock(mu);
    while (!idle.empty()) {
      std::shared_ptr<SqliteConnection> connection = std::move(idle.back().connection);
      idle.pop_back();
      if (!connection->is_closed()) return connection;
    }
    return nullptr;
  }
};

namespace {

constexpr char kQueueNotReadySql[] = "持久化队列未就绪，写 SQL 未能入队";
constexpr char kQueueNotReadyMany[] = "持久化队列未就绪，批量写未能入队";
constexpr char kQueueNotReadyTxn[] = "持久化队列未就绪，事务未能入队";
auto& database_connection_log() {
  static auto logger = logging::get_logger("persistence.database");
  return logger;
}

std::atomic<std::uint64_t> g_next_handle_id{1};

// The calling thread's connections, one per handle. A thread that ends closes
// its connections and takes them off their handles' lists.
struct ThreadSlot {
  std::weak_ptr<DatabaseConnection::ConnectionList> owner;
  std::shared_ptr<SqliteConnection> connection;
  int holds = 0;  // live HeldConnections of `connection`: it stays with the thread
};

struct ThreadSlots {
  std::unordered_map<std::uint64_t, ThreadSlot> by_handle;
  ~ThreadSlots() {
    for (auto& [id, slot] : by_handle) {
      if (auto list = slot.owner.lock()) list->remove(slot.connection.get());
      if (slot.connection) slot.connection->close();
    }
  }
};

ThreadSlots& thread_slots() {
  thread_local ThreadSlots slots;
  return slots;
}

// The calling thread's version probe of one handle: a connection of its own
// that only ever looks whether the file changed. It stays with its thread
// (it is one statement and a few pages) until the thread ends or the handle
// goes, so nothing but its thread ever touches it, its mapping of the
// write-ahead log's index included.
class ThreadProbe {
 public:
  // Opens the existing file (never creating it) and takes a first look.
  // Throws SqliteError.
  explicit ThreadProbe(const std::string& path) {
    try {
      int rc =
          sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
      if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                                &data_version_, nullptr);
      }
      if (rc != SQLITE_OK) fail(rc);
      seen_ = step_data_version();
    } catch (...) {
      close();
      throw;
    }
    map_wal_index();
    if (wal_index_ != nullptr) header_known_ = read_header(header_);
  }
  ThreadProbe(const ThreadProbe&) = delete;
  ThreadProbe& operator=(const ThreadProbe&) = delete;
  ~ThreadProbe() { close(); }

  // True when another connection may have committed since the last call (or
  // the opening). Each way of looking compares with its own last answer, so
  // a commit after either is always seen. Throws SqliteError.
  bool changed() {
    std::array<unsigned char, kWalHeaderBytes> header;
    if (wal_index_ != nullptr && read_header(header)) {
      // Every commit publishes a new header (its count of transactions, last
      // frame and checksums): an unchanged one means nothing was committed.
      const bool moved = !header_known_ || header != header_;
      header_ = header;
      header_known_ = true;
      return moved;
    }
    // No index to read, or a writer publishing its header at this moment:
    // SQLite looks itself, in a read transaction.
    const std::int64_t seen = step_data_version();
    const bool moved = seen != seen_;
    seen_ = seen;
    return moved;
  }

 private:
  // The index header, twice over at the start of the index: a writer writes
  // the second copy, then the first.
  static constexpr std::size_t kWalHeaderBytes = 48;
  static constexpr int kWalIndexRegionBytes = 32768;
  static constexpr std::size_t kIsInitOffset = 12;

  void close() noexcept {
    sqlite3_finalize(data_version_);
    sqlite3_close_v2(db_);
    data_version_ = nullptr;
    db_ = nullptr;
    wal_index_ = nullptr;
  }

  [[noreturn]] void fail(int rc) {
    const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    throw SqliteError(code != 0 ? code : rc,
                      db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }

  std::int64_t step_data_version() {
    const int rc = sqlite3_step(data_version_);
    if (rc != SQLITE_ROW) {
      sqlite3_reset(data_version_);
      fail(rc);
    }
    const std::int64_t version = sqlite3_column_int64(data_version_, 0);
    sqlite3_reset(data_version_);
    return version;
  }

  // The first page of the index, shared with every connection to the file,
  // once the look above has opened it; stays null outside WAL mode.
  void map_wal_index() {
    sqlite3_stmt* mode = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(mode, 0);
      wal = text != nullptr && std::string_view(reinterpret_cast<const char*>(text)) == "wal";
    }
    sqlite3_finalize(mode);
    if (!wal) return;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr) {
      return;
    }
    void volatile* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegionBytes, 0, &region) == SQLITE_OK) {
      wal_index_ = static_cast<const volatile unsigned char*>(region);
    }
  }

  // The published header, when its two copies agree and it is set up.
  bool read_header(std::array<unsigned char, kWalHeaderBytes>& header) const {
    std::array<unsigned char, kWalHeaderBytes> second;
    for (std::size_t i = 0; i < kWalHeaderBytes; ++i) header[i] = wal_index_[i];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < kWalHeaderBytes; ++i) second[i] = wal_index_[kWalHeaderBytes + i];
    return header == second && header[kIsInitOffset] == 1;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* data_version_ = nullptr;
  std::int64_t seen_ = 0;  // PRAGMA data_version at the last look through it
  const volatile unsigned char* wal_index_ = nullptr;    // unmapped by the connection's close
  std::array<unsigned char, kWalHeaderBytes> header_{};  // at the last look through it
  bool header_known_ = false;
};

struct ThreadProbes {
  std::unordered_map<std::uint64_t, std::unique_ptr<ThreadProbe>> by_handle;
};

ThreadProbes& thread_probes() {
  thread_local ThreadProbes probes;
  return probes;
}

}  // namespace

DatabaseConnection::DatabaseConnection(std::string db_path, std::filesystem::path asset_dir)
    : db_path_(std::move(db_path)),
      id_(g_next_handle_id.fetch_add(1)),
      connections_(std::make_shared<ConnectionList>()),
      checkpointer_(std::make_unique<WalCheckpointer>(db_path_)) {
  bootstrap_database(db_path_, asset_dir);
}

DatabaseConnection::~DatabaseConnection() {
  checkpointer_->stop();
  thread_slots().by_handle.erase(id_);
  thread_probes().by_handle.erase(id_);
  std::vector<std::shared_ptr<SqliteConnection>> all;
  {
    std::lock_guard lock(connections_->mu);
    all.swap(connections_->all);
    connections_->idle.clear();
  }
  for (auto& connection : all) connection->close();
}

SqliteConnection& DatabaseConnection::get_connection() {
  ThreadSlot& slot = thread_slots().by_handle[id_];
  if (slot.connection) return *slot.connection;
  if (!is_sqlite_writer_thread()) {
    if (auto reused = connections_->take_idle()) {
      slot.owner = connections_;
      slot.connection = std::move(reused);
      return *slot.connection;
    }
  }
  std::shared_ptr<SqliteConnection> connection = SqliteConnection::open(db_path_, BUSY_TIMEOUT_MS);
  apply_standard_pragmas(*connection);
  if (!is_sqlite_writer_thread()) apply_reader_pragmas(*connection);
  // SQLite's own checkpoint at 1,000 pages ran inside the commit that passed
  // them: a chapter delete's 1,230 pages made its commit copy them all into
  // the database file and sync it, three times the commit's own cost. The
  // checkpointer does that beside the writer. It outlives the connections:
  // they are closed before it goes.
  connection->hand_checkpoints_to([checkpointer = checkpointer_.get()](int wal_frames) {
    if (wal_frames >= kWalCheckpointFrames) {
      checkpointer->request();
    } else {
      checkpointer->note_commit();
    }
  });
  {
    std::lock_guard lock(connections_->mu);
    connections_->all.push_back(connection);
  }
  slot.owner = connections_;
  slot.connection = std::move(connection);
  return *slot.connection;
}

HeldConnection DatabaseConnection::hold_connection() {
  get_connection();
  ThreadSlot& slot = thread_slots().by_handle[id_];
  ++slot.holds;
  return HeldConnection(id_, slot.connection);
}

HeldConnection::HeldConnection(std::uint64_t handle_id,
                               std::shared_ptr<SqliteConnection> connection)
    : handle_id_(handle_id), connection_(std::move(connection)) {}

HeldConnection::HeldConnection(HeldConnection&& other) noexcept
    : handle_id_(other.handle_id_), connection_(std::move(other.connection_)) {}

HeldConnection::~HeldConnection() {
  if (!connection_) return;
  auto& slots = thread_slots().by_handle;
  const auto slot = slots.find(handle_id_);
  // After close() the slot is gone, or holds a connection opened since.
  if (slot != slots.end() && slot->second.connection == connection_ && slot->second.holds > 0) {
    --slot->second.holds;
  }
}

// The blocks given to with_connection(), transaction() and write_together()
// are the caller's code, which may wait for the writer: the connection they
// end on is held, so it is still this thread's.
void DatabaseConnection::with_connection(const std::function<void(SqliteConnection&)>& block) {
  const HeldConnection held = hold_connection();
  SqliteConnection& connection = *held;
  try {
    block(connection);
    connection.commit();
  } catch (...) {
    try {
      connection.rollback();
    } catch (const std::exception&) {
      // The block's own error is the one to report.
    }
    throw;
  }
}

namespace {

// A direct write takes this process's write turn for its transaction.
// Without it the AI sessions' rows of every digest met the writer and the
// traces on the file's lock, where the loser sleeps and polls: half a
// millisecond a row on average. A connection already inside its write holds
// the file's lock: waiting for the turn then could only stall whoever holds
// the turn on that lock.
std::optional<WriteTurn> direct_write_turn(SqliteConnection& connection, bool writes = true) {
  if (!writes || connection.holds_write_transaction()) return std::nullopt;
  return std::optional<WriteTurn>(std::in_place);
}

}  // namespace

bool DatabaseConnection::is_direct_mode() const {
  // The writer's own check first: it spares the writer the environment read.
  return is_sqlite_writer_thread() || allow_direct_sqlite_writes();
}

void DatabaseConnection::transaction(const std::function<void(StatementExecutor&)>& block) {
  if (is_direct_mode()) {
    const HeldConnection held = hold_connection();
    SqliteConnection& connection = *held;
    const auto turn = direct_write_turn(connection);
    try {
      block(connection);
      connection.commit();
    } catch (const std::exception& e) {
      try {
        connection.rollback();
      } catch (const std::exception&) {
        // The block's own error is the one reported below.
      }
      VLOG_ERROR(database_connection_log(), "Transaction failed: {}", e.what());
      throw;
    }
    maybe_checkpoint();
    return;
  }
  TxnCollectingConnection collector;
  block(collector);
  if (collector.operations().empty()) return;
  if (!enqueue_txn_batch(collector.operations())) throw PersistenceQueueNotReady(kQueueNotReadyTxn);
}

void DatabaseConnection::transaction(const SqlOperation& write) {
  transaction([&](StatementExecutor& executor) { executor.execute(write.sql, write.params); });
}

Cursor DatabaseConnection::execute(std::string_view sql) {
  return execute(sql, nlohmann::json::array());
}

// Reads are told apart first: they never need the (environment-reading) mode.
Cursor DatabaseConnection::execute(std::string_view sql, const nlohmann::json& params) {
  if (sql_is_mutating(sql) && !is_direct_mode()) {
    if (!enqueue_execute_sql(sql, params)) throw PersistenceQueueNotReady(kQueueNotReadySql);
    return Cursor::queued();
  }
  return run_direct(sql, params);
}

Cursor DatabaseConnection::execute(std::string_view sql, nlohmann::json&& params) {
  if (sql_is_mutating(sql) && !is_direct_mode()) {
    if (!enqueue_execute_sql(sql, std::move(params)))
      throw PersistenceQueueNotReady(kQueueNotReadySql);
    return Cursor::queued();
  }
  return run_direct(sql, params);
}

// A thread that thought its write queued (the start's bypass came just
// as it ran) rolls back nothing when it fails: the BEGIN the write opened
// would keep this thread's reads on the snapshot of that moment, and a
// write lock taken would stop the writer, until some later commit here.
Cursor DatabaseConnection::run_direct(std::string_view sql, const nlohmann::json& params) {
  SqliteConnection& connection = get_connection();
  const bool opens_transaction = !connection.in_transaction();
  try {
    return connection.execute(sql, params);
  } catch (...) {
    if (opens_transaction) {
      try {
        connection.rollback();
      } catch (const std::exception&) {
        // The statement's own failure is the one to report.
      }
    }
    throw;
  }
}

bool DatabaseConnection::thread_holds_write_transaction() const {
  const auto& slots = thread_slots().by_handle;
  const auto slot = slots.find(id_);
  return slot != slots.end() && slot->second.connection && !slot->second.connection->is_closed() &&
         slot->second.connection->holds_write_transaction();
}

void DatabaseConnection::execute_many(std::string_view sql, const nlohmann::json& params_list) {
  if (!params_list.is_array() || params_list.empty()) return;
  if (!is_direct_mode() && sql_is_mutating(sql)) {
    std::vector<SqlOperation> operations;
    operations.reserve(params_list.size());
    for (const auto& params : params_list)
      operations.push_back(SqlOperation{std::string(sql), params});
    if (!enqueue_txn_batch(operations)) throw PersistenceQueueNotReady(kQueueNotReadyMany);
    return;
  }
  SqliteConnection& connection = get_connection();
  const auto turn = direct_write_turn(connection);
  try {
    for (const auto& params : params_list) connection.execute(sql, params);
  } catch (...) {
    // The rows before the failing set would otherwise wait in the open
    // transaction, holding the write lock, until an unrelated commit on this
    // thread wrote half a batch.
    try {
      connection.rollback();
    } catch (const std::exception&) {
      // The set's own failure is the one rethrown below.
    }
    throw;
  }
  connection.commit();
  maybe_checkpoint();
}

void DatabaseConnection::commit() {
  // The mode is read again here, and another thread's bypass may have come
  // or gone since this thread's statements ran: what they wrote directly is
  // committed whatever the mode says now.
  if (!is_direct_mode() && !thread_holds_write_transaction()) return;
  get_connection().commit();
  maybe_checkpoint();
}

void DatabaseConnection::commit_on_writer() {
  get_connection().commit();
  maybe_checkpoint();
}

std::optional<Row> DatabaseConnection::fetch_one(std::string_view sql) {
  return fetch_one(sql, nlohmann::json::array());
}

std::optional<Row> DatabaseConnection::fetch_one(std::string_view sql,
                                                 const nlohmann::json& params) {
  return execute(sql, params).fetchone();
}

Rows DatabaseConnection::fetch_all(std::string_view sql) {
  return fetch_all(sql, nlohmann::json::array());
}

Rows DatabaseConnection::fetch_all(std::string_view sql, const nlohmann::json& params) {
  return execute(sql, params).fetchall();
}

void DatabaseConnection::throw_failed(const char* not_ready_message,
                                      const CommandResult& result) const {
  if (result.ok) return;
  if (result.sqlite_code != 0) throw SqliteError(result.sqlite_code, result.error);
  if (!get_persistence_queue().get_queue()) throw PersistenceQueueNotReady(not_ready_message);
  throw std::runtime_error(result.error);
}

Rows DatabaseConnection::run_committed(std::string_view sql, const nlohmann::json& params,
                                       std::string_view then_sql) {
  SqliteConnection& connection = get_connection();
  const auto turn = direct_write_turn(connection, sql_is_mutating(sql));
  Rows rows;
  try {
    rows = connection.execute(sql, params).fetchall();
    if (!then_sql.empty()) connection.execute(then_sql, params);
    connection.commit();
  } catch (...) {
    try {
      connection.rollback();
    } catch (const std::exception&) {
      // The statement's own failure is the one rethrown below.
    }
    throw;
  }
  maybe_checkpoint();
  return rows;
}

Rows DatabaseConnection::wait_for_writer(nlohmann::json payload,
                                         const std::function<void()>& on_queued,
                                         std::chrono::milliseconds timeout) {
  PersistenceQueue& queue = get_persistence_queue();
  if (!queue.get_queue()) throw PersistenceQueueNotReady(kQueueNotReadySql);
  CommandResult result = queue.push_and_wait("execute_sql", std::move(payload), timeout, on_queued);
  throw_failed(kQueueNotReadySql, result);
  return std::move(result.rows);
}

void DatabaseConnection::execute_and_wait(std::string_view sql, const nlohmann::json& params,
                                          std::chrono::milliseconds timeout) {
  if (is_direct_mode() || !sql_is_mutating(sql)) {
    run_committed(sql, params);
    return;
  }
  wait_for_writer(execute_sql_payload(sql, params), nullptr, timeout);
}

Rows DatabaseConnection::execute_returning_and_wait(std::string_view sql, nlohmann::json&& params,
                                                    const std::function<void()>& on_queued,
                                                    std::chrono::milliseconds timeout) {
  if (is_direct_mode()) {
    Rows rows = run_committed(sql, params);
    if (on_queued) on_queued();
    return rows;
  }
  nlohmann::json payload = execute_sql_payload(sql, std::move(params));
  payload["returning"] = true;  // the writer keeps the rows for this command's waiter
  return wait_for_writer(std::move(payload), on_queued, timeout);
}

Rows DatabaseConnection::execute_returning_then_and_wait(std::string_view sql,
                                                         std::string_view then_sql,
                                                         nlohmann::json&& params,
                                                         const std::function<void()>& on_queued,
                                                         std::chrono::milliseconds timeout) {
  if (is_direct_mode()) {
    Rows rows = run_committed(sql, params, then_sql);
    if (on_queued) on_queued();
    return rows;
  }
  nlohmann::json payload = execute_sql_payload(sql, std::move(params));
  payload["returning"] = true;
  payload["then"] = std::string(then_sql);  // run by the writer before its commit
  return wait_for_writer(std::move(payload), on_queued, timeout);
}

void DatabaseConnection::transaction_and_wait(const std::function<void(StatementExecutor&)>& block,
                                              std::chrono::milliseconds timeout) {
  if (is_direct_mode()) {
    transaction(block);
    return;
  }
  TxnCollectingConnection collector;
  block(collector);
  if (collector.operations().empty()) return;
  PersistenceQueue& queue = get_persistence_queue();
  if (!queue.get_queue()) throw PersistenceQueueNotReady(kQueueNotReadyTxn);
  throw_failed(kQueueNotReadyTxn,
               queue.push_and_wait("execute_sql_txn_batch",
                                   txn_batch_payload(collector.operations()), timeout));
}

void DatabaseConnection::write_together(const std::function<void()>& block) {
  if (!is_direct_mode() || is_sqlite_writer_thread()) return block();
  const HeldConnection held = hold_connection();
  SqliteConnection& connection = *held;
  if (connection.in_transaction()) return block();
  {
    // A session's record is several rows written back to back; each on its
    // own was a commit, a turn of the file's write lock taken from the
    // writer and a step towards the next checkpoint.
    const WriteTurn turn;
    bool open = false;
    try {
      connection.begin_group();
      connection.begin_group_member();
      open = true;
    } catch (const std::exception& error) {
      connection.abandon_group();
      VLOG_DEBUG(database_connection_log(), "合并写入未能开始，逐条写入: {}", error.what());
    }
    // Commits what the group holds; false (with `failure` logged) when
    // nothing of it reached the file.
    const auto commit_kept = [&](const char* failure) {
      try {
        connection.end_group_member(true);
        connection.commit_group();
        maybe_checkpoint();
        return true;
      } catch (const std::exception& error) {
        connection.abandon_group();
        VLOG_WARN(database_connection_log(), "{}: {}", failure, error.what());
        return false;
      }
    };
    if (open) {
      try {
        block();
      } catch (...) {
        commit_kept("合并写入在出错后未能提交");
        throw;
      }
      if (commit_kept("合并写入未能提交，逐条重新写入")) return;
    }
  }
  block();
}

void DatabaseConnection::write_all_together(const std::vector<SqlOperation>& writes) {
  write_together([&] {
    for (const SqlOperation& write : writes) transaction(write);
  });
}

void DatabaseConnection::close() {
  auto& slots = thread_slots().by_handle;
  auto it = slots.find(id_);
  if (it == slots.end() || !it->second.connection) return;
  std::shared_ptr<SqliteConnection> connection = std::move(it->second.connection);
  slots.erase(it);
  try {
    connection->checkpoint_truncate(BUSY_TIMEOUT_MS);
  } catch (const std::exception&) {
    // A checkpoint is an optimisation; the WAL stays valid without it.
  }
  connection->close();
  connections_->remove(connection.get());
  VLOG_INFO(database_connection_log(), "Database connection closed (thread-local)");
}

std::size_t DatabaseConnection::close_idle_readers(std::chrono::steady_clock::duration unused_for) {
  const auto cutoff = std::chrono::steady_clock::now() - unused_for;
  std::vector<std::shared_ptr<SqliteConnection>> stale;
  {
    std::lock_guard lock(connections_->mu);
    auto& idle = connections_->idle;
    // Oldest first: the entries below the first recent one are all stale.
    auto first_recent =
        std::find_if(idle.begin(), idle.end(), [&](const auto& i) { return i.since > cutoff; });
    for (auto it = idle.begin(); it != first_recent; ++it)
      stale.push_back(std::move(it->connection));
    idle.erase(idle.begin(), first_recent);
    auto& all = connections_->all;
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const auto& c) {
                               return std::find(stale.begin(), stale.end(), c) != stale.end();
                             }),
              all.end());
  }
  for (auto& connection : stale) connection->close();
  return stale.size();
}

std::size_t DatabaseConnection::sum_over_connections(std::size_t (SqliteConnection::*release)()) {
  std::vector<std::shared_ptr<SqliteConnection>> open;
  {
    std::lock_guard lock(connections_->mu);
    open = connections_->all;
  }
  std::size_t total = 0;
  for (const auto& connection : open) total += ((*connection).*release)();
  return total;
}

std::size_t DatabaseConnection::release_cached_pages() {
  return sum_over_connections(&SqliteConnection::release_cached_pages);
}

std::size_t DatabaseConnection::release_unused_statements() {
  return sum_over_connections(&SqliteConnection::release_unused_statements);
}

std::size_t DatabaseConnection::idle_readers() const {
  std::lock_guard lock(connections_->mu);
  return connections_->idle.size();
}

namespace {

// The calling thread's reader connections leave it: pooled for other
// threads, or closed. One inside a transaction stays with its thread: another
// thread would find itself in the middle of it. So does a held one: a scope
// up this thread's stack still works on it (a batch of reads that writes and
// waits for the writer midway), and handed on it would serve two threads at
// once, or be closed under the scope.
void hand_back_thread_connections(bool close) {
  if (is_sqlite_writer_thread()) return;
  auto& slots = thread_slots().by_handle;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = slots.begin(); it != slots.end();) {
    ThreadSlot& slot = it->second;
    auto list = slot.owner.lock();
    if (!list || !slot.connection || slot.holds > 0 || slot.connection->is_closed() ||
        slot.connection->in_transaction()) {
      ++it;
      continue;
    }
    if (close) {
      list->remove(slot.connection.get());
      slot.connection->close();
    } else {
      std::lock_guard lock(list->mu);
      list->idle.push_back({std::move(slot.connection), now});
    }
    it = slots.erase(it);
  }
}

}  // namespace

void release_thread_connections() { hand_back_thread_connections(false); }

void close_thread_connections() { hand_back_thread_connections(true); }

void DatabaseConnection::close_all(bool skip_checkpoint) {
  checkpointer_->stop();
  std::vector<std::shared_ptr<SqliteConnection>> all;
  {
    std::lock_guard lock(connections_->mu);
    all.swap(connections_->all);
    connections_->idle.clear();
  }
  for (auto& connection : all) {
    if (!skip_checkpoint) {
      try {
        connection->set_busy_timeout(BUSY_TIMEOUT_MS);
        connection->checkpoint_truncate(BUSY_TIMEOUT_MS);
      } catch (const std::exception&) {
        // A checkpoint is an optimisation; the WAL stays valid without it.
      }
    }
    connection->close();
  }
  VLOG_INFO(database_connection_log(), "All database connections closed ({}, skip_checkpoint={})",
            all.size(), skip_checkpoint ? "True" : "False");
}

std::int64_t DatabaseConnection::checkpoints_run() const { return checkpointer_->completed(); }

// Versions of two connections cannot be compared, so each thread looks
// whether the file changed since its own last look and moves the shared
// version when it did. Every thread's first look after a commit finds it
// changed, whichever thread looked before: a version read once the commit
// was made therefore always differs from one read before it, and an answer
// kept at the older version is never sent again. A thread's first look has
// nothing to compare with and moves it too.
std::int64_t DatabaseConnection::data_version() {
  auto& probes = thread_probes().by_handle;
  std::unique_ptr<ThreadProbe>& probe = probes[id_];
  try {
    if (!probe) {
      probe = std::make_unique<ThreadProbe>(db_path_);
      return version_.fetch_add(1) + 1;
    }
    if (probe->changed()) return version_.fetch_add(1) + 1;
    return version_.load();
  } catch (...) {
    // A broken probe is opened afresh at the next call.
    probes.erase(id_);
    throw;
  }
}

bool DatabaseConnection::wait_for_checkpoints(std::chrono::milliseconds timeout) const {
  return checkpointer_->wait_idle(timeout);
}

// Every so many writes the WAL is copied into the database and truncated, so
// that it stays short for readers; the work itself is the checkpointer's.
void DatabaseConnection::maybe_checkpoint() {
  // Inside a write group nothing has reached the file yet; the group's own
  // commit counts as the write.
  if (get_connection().in_group()) return;
  {
    std::lock_guard lock(counter_mu_);
    if (++write_count_ < kWalCheckpointInterval) return;
    write_count_ = 0;
  }
  checkpointer_->request();
}

}  // namespace vellumor::persistence
