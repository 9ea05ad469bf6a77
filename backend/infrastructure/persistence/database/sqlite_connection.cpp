/*
 * Runs SQL on one SQLite handle and turns its rows into JSON or into views of the current row. A
 * statement text goes through a cache of prepared statements, has its parameters bound, is stepped
 * to the end and is reset before the lock is released. The handle, the caches and the group flag
 * are guarded by one mutex, which the helpers ending in _locked expect to be held already. Whether
 * a transaction is open is asked of SQLite itself through its autocommit flag, where nonzero means
 * none is open. Write groups put a savepoint around the work of one member inside a shared
 * transaction.
 */
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/full_disk_stand_in.h"

#include <filesystem>
#include <iterator>

#include <sqlite3.h>

#include <fmt/format.h>

#include "infrastructure/config/private_paths.h"
#include "infrastructure/persistence/database/sql_text.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/storage_state.h"

namespace vellumor::persistence {
namespace {

constexpr char kClosedMessage[] = "Cannot operate on a closed database.";
constexpr char kGroupLostMessage[] = "write group was rolled back by SQLite";
// The RELEASE and ROLLBACK TO texts further down spell out the same savepoint name and must change
// together with it.
constexpr char kMemberSavepoint[] = "SAVEPOINT vellumor_member";

// Leaves a cached statement ready for its next use whatever happened: an
// unreset statement would keep its read snapshot (and so the WAL) pinned.
class StatementReset {
 public:
  explicit StatementReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;
  ~StatementReset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_;
};

// SQLite's global memory statistics take one process-wide mutex on every
// allocation, which serialises all connections; nothing here reads them.
// Must happen before SQLite initialises.
void configure_sqlite_once() {
  // The initialiser of a local static runs once even when several threads open their first
  // connection together; the others wait for it to finish.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
    install_full_disk_stand_in_if_asked();
    return true;
  }();
  (void)configured;
}

// Notes the full disk with the folder of the connection's file, so the state
// can clear once room is made there.
void note_storage_full_at(sqlite3* db) {
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  // SQLite gives an empty name for an in-memory or temporary database, which has no folder to
  // note.
  if (file != nullptr && *file != '\0') {
    note_storage_full(std::filesystem::path(file));
  } else {
    note_storage_full();
  }
}

// Reads the code and message the handle holds for its latest failed call, so it must run before
// another call on that handle replaces them. `rc` stands in when there is no handle or the handle
// reports 0.
[[noreturn]] void throw_db_error(sqlite3* db, int rc) {
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (is_storage_full_code(code != 0 ? code : rc)) note_storage_full_at(db);
  throw SqliteError(code != 0 ? code : rc, message != nullptr ? message : "unknown SQLite error");
}

// Only blanks, semicolons and comments may follow the one statement.
bool is_blank_tail(const char* tail) {
  if (tail == nullptr) return true;
  for (char ch : strip_sql_comments(tail)) {
    if (!std::isspace(static_cast<unsigned char>(ch)) && ch != ';') return false;
  }
  return true;
}

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const nlohmann::json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case nlohmann::json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
      break;
    case nlohmann::json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(value.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, index, value.get<double>());
      break;
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // The length is passed explicitly, so a text with a zero byte inside is bound whole.
      // SQLITE_STATIC makes SQLite keep only the pointer.
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    case nlohmann::json::value_t::binary: {
      const auto& bytes = value.get_binary();
      rc = sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_STATIC);
      break;
    }
    // Arrays and objects end up here: a nested value has no SQLite type, and the caller has to
    // serialise it first.
    default:
      throw SqliteError(SQLITE_MISMATCH,
                        fmt::format("Error binding parameter {}: type '{}' is not supported", index,
                                    value.type_name()));
  }
  if (rc != SQLITE_OK) throw_db_error(db, rc);
}

// Texts and blobs are bound in place (no copy of a chapter's text): `params`
// outlives the statement's run, and StatementReset clears the bindings before
// the caller's values go.
void bind_params(sqlite3* db, sqlite3_stmt* stmt, const nlohmann::json& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  std::size_t supplied = 0;
  if (params.is_array()) {
    supplied = params.size();
  } else if (!params.is_null()) {
    supplied = 1;
  }
  // SQLite would treat a parameter left unbound as NULL, so a wrong count is refused before
  // anything is bound. Three placeholders with an array of two values throw here.
  if (static_cast<std::size_t>(expected) != supplied) {
    throw SqliteError(
        SQLITE_RANGE,
        fmt::format("Incorrect number of bindings supplied. The current statement uses {}, "
                    "and there are {} supplied.",
                    expected, supplied));
  }
  if (params.is_array()) {
    // SQLite numbers parameters from 1, so params[0] goes to index 1.
    for (std::size_t i = 0; i < params.size(); ++i)
      bind_value(db, stmt, static_cast<int>(i + 1), params[i]);
  } else if (!params.is_null()) {
    bind_value(db, stmt, 1, params);
  }
}

nlohmann::json column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      // The text is fetched before its byte count: fetching may convert the value to UTF-8, and
      // the count has to describe the converted form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      return nlohmann::json::binary(std::vector<std::uint8_t>(data, data + size));
    }
    default:
      return nullptr;
  }
}

}  // namespace

// Ask for the kind before calling text() on the same column: reading a number as text converts the
// value, and SQLite leaves the reported type undefined after that.
RowView::Kind RowView::kind(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return Kind::kInteger;
    case SQLITE_FLOAT:
      return Kind::kReal;
    case SQLITE_TEXT:
      return Kind::kText;
    case SQLITE_BLOB:
      return Kind::kBlob;
    default:
      return Kind::kNull;
  }
}

// SQLite converts what it finds, and NULL reads as 0; only kind() tells a NULL from a stored zero.
std::int64_t RowView::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double RowView::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view RowView::text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // NULL and an empty text both give an empty view; kind() tells them apart.
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

Row RowView::row() const {
  Row row = nlohmann::json::object();
  const int column_count = sqlite3_column_count(stmt_);
  for (int i = 0; i < column_count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    // Columns with the same name share one key and the last one wins: "SELECT 1 AS n, 2 AS n"
    // gives {"n": 2}. Distinct aliases keep both.
    row[name != nullptr ? name : ""] = column_value(stmt_, i);
  }
  return row;
}

Cursor::Cursor(std::vector<std::string> columns, Rows rows, std::int64_t rowcount,
               std::int64_t lastrowid)
    : columns_(std::move(columns)),
      rows_(std::move(rows)),
      rowcount_(rowcount),
      lastrowid_(lastrowid) {}

Cursor Cursor::queued() {
  Cursor cursor;
  cursor.rowcount_ = 1;
  cursor.queued_ = true;
  return cursor;
}

std::optional<Row> Cursor::fetchone() {
  if (next_ >= rows_.size()) return std::nullopt;
  // A row is handed out once, so it is moved out of the cursor.
  return std::move(rows_[next_++]);
}

Rows Cursor::fetchall() {
  // Moved, not copied: a whole-book read would otherwise copy every row once
  // and free the originals with the cursor.
  Rows rest(std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(next_)),
            std::make_move_iterator(rows_.end()));
  // The rows up to the end have been moved from, so the position goes past them and a later fetch
  // finds nothing. With five rows and two already fetched, this call returns three and leaves the
  // position at 5.
  next_ = rows_.size();
  return rest;
}

Cursor StatementExecutor::execute(std::string_view sql) {
  return execute(sql, nlohmann::json::array());
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const std::string& path,
                                                         int busy_timeout_ms) {
  // Has to come before the open call, which would initialise SQLite by itself; after that
  // sqlite3_config() refuses changes.
  configure_sqlite_once();
  paths::secure_database_file(path);
  sqlite3* db = nullptr;
  // The connection's own mutex serialises every call; SQLite's would only
  // be taken a second time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle. It carries the message, so it is read first,
    // and it must be closed all the same.
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, fmt::format("unable to open database file '{}': {}", path, message));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db, path, busy_timeout_ms));
}

SqliteConnection::SqliteConnection(sqlite3* db, std::string path, int busy_timeout_ms)
    : path_(std::move(path)), db_(db), busy_timeout_ms_(busy_timeout_ms) {
  install_busy_wait(db_, busy_wait_, busy_timeout_ms_);
}

SqliteConnection::~SqliteConnection() { close(); }

sqlite3* SqliteConnection::checked_db() const {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, kClosedMessage);
  return db_;
}

// Does not check the group or count the statement, because it also runs the control statements
// that open and close groups.
void SqliteConnection::exec_locked(const char* sql) {
  sqlite3* db = checked_db();
  // The reference points into the map. A new entry starts as null, and a failed prepare sets it
  // back to null, so the next call prepares again.
  sqlite3_stmt*& stmt = control_statements_[sql];
  if (stmt == nullptr) {
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
      throw_db_error(db, rc);
    }
  }
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
    sqlite3_reset(stmt);
    return;
  }
  // The error is read before the reset, which may report it again.
  const int code = sqlite3_extended_errcode(db);
  const std::string message = sqlite3_errmsg(db);
  sqlite3_reset(stmt);
  if (is_storage_full_code(code != 0 ? code : rc)) note_storage_full_at(db);
  throw SqliteError(code != 0 ? code : rc, message);
}

// The returned reference lasts only until the cache is emptied, which a later call for a new text
// may do. Callers copy the statement pointer out of it at once.
const SqliteConnection::Prepared& SqliteConnection::prepared_locked(std::string_view sql) {
  sqlite3* db = checked_db();
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  const std::string key(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int prepare_rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                            SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  if (prepare_rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw_db_error(db, prepare_rc);
  }
  // The rest is copied into a string because the view need not end in a zero byte, which
  // is_blank_tail() relies on.
  if (tail != nullptr && tail < sql.data() + sql.size() &&
      !is_blank_tail(std::string(tail, sql.data() + sql.size()).c_str())) {
    sqlite3_finalize(raw);
    throw SqliteError(SQLITE_MISUSE, "You can only execute one statement at a time.");
  }
  // With 96 texts stored, the next new one finalizes them all and becomes the only entry. No
  // statement is in the middle of a run here, since a run holds the mutex from lookup to reset.
  if (statements_.size() >= kStatementCacheLimit) finalize_statements_locked();
  return statements_.emplace(key, Prepared{raw, is_dml_statement(sql)}).first->second;
}

void SqliteConnection::finalize_statements_locked() noexcept {
  for (auto& [text, prepared] : statements_) sqlite3_finalize(prepared.stmt);
  statements_.clear();
}

void SqliteConnection::begin_locked(const char* begin_sql) {
  exec_locked(begin_sql);
  // The counter covers the connection's whole life, so the value at BEGIN is the baseline for
  // note_commit_locked(). With 40 at BEGIN and two rows inserted, the commit sees 42 > 40 and
  // counts as a real write.
  changes_at_begin_ = sqlite3_total_changes64(checked_db());
}

// Only a commit that stored rows shows the disk takes writes again: an empty
// one (a write barrier's marker) succeeds even on a full disk, and clearing
// the state there would let a caller whose own write failed answer success.
void SqliteConnection::note_commit_locked(sqlite3* db) {
  if (sqlite3_total_changes64(db) > changes_at_begin_) note_storage_writable();
}

void SqliteConnection::check_group_locked(sqlite3* db) const {
  // Inside a group a transaction must be open, so autocommit being on means SQLite has rolled the
  // whole group back. Running on would store the statement by itself, outside the group.
  if (in_group_ && sqlite3_get_autocommit(db) != 0)
    throw SqliteError(SQLITE_ABORT, kGroupLostMessage);
}

void SqliteConnection::for_each_row(std::string_view sql, const nlohmann::json& params,
                                    const std::function<void(const RowView&)>& on_row) {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  check_group_locked(db);
  ++statements_run_;
  sqlite3_stmt* stmt = prepared_locked(sql).stmt;
  if (stmt == nullptr) return;  // blank text or only comments
  // Declared after the lock, so it is destroyed first: the statement is reset while the mutex is
  // still held, also when `on_row` throws.
  StatementReset reset(stmt);
  bind_params(db, stmt, params);
  const RowView view(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw_db_error(db, rc);
    on_row(view);
  }
}

Cursor SqliteConnection::execute(std::string_view sql, const nlohmann::json& params) {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  check_group_locked(db);
  ++statements_run_;
  const Prepared& prepared = prepared_locked(sql);
  sqlite3_stmt* stmt = prepared.stmt;
  const bool dml = prepared.dml;
  if (stmt == nullptr) return Cursor();  // blank text or only comments
  StatementReset reset(stmt);

  // Binding comes before the implicit BEGIN, so a wrong parameter count throws without leaving a
  // new transaction open.
  bind_params(db, stmt, params);

  // The transaction stays open after this call, even when the statement itself fails below; the
  // caller ends it with commit() or rollback().
  if (dml && sqlite3_get_autocommit(db) != 0) begin_locked("BEGIN");

  std::vector<std::string> columns;
  const int column_count = sqlite3_column_count(stmt);
  columns.reserve(static_cast<std::size_t>(column_count));
  for (int i = 0; i < column_count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    columns.emplace_back(name != nullptr ? name : "");
  }

  Rows rows;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw_db_error(db, rc);
    Row row = nlohmann::json::object();
    for (int i = 0; i < column_count; ++i)
      row[columns[static_cast<std::size_t>(i)]] = column_value(stmt, i);
    rows.push_back(std::move(row));
  }
  // SQLite keeps the change count of the last INSERT, UPDATE or DELETE, so after a SELECT it would
  // describe an earlier statement. The row id below is likewise the connection's latest insert,
  // not necessarily one made by this statement.
  const std::int64_t rowcount = dml ? sqlite3_changes64(db) : -1;
  return Cursor(std::move(columns), std::move(rows), rowcount, sqlite3_last_insert_rowid(db));
}

void SqliteConnection::execute_script(std::string_view script) {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  // Its first step commits, which would end a group half-way.
  if (in_group_) throw SqliteError(SQLITE_MISUSE, "a script cannot run inside a write group");
  if (sqlite3_get_autocommit(db) == 0) exec_locked("COMMIT");
  const std::string text(script);
  // Stops at the first statement that fails. What ran before it stays in effect unless the script
  // wrapped it in a transaction of its own.
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_db_error(db, rc);
}

void SqliteConnection::commit() {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  if (in_group_) {
    check_group_locked(db);
    // RELEASE folds the member's work into the group, and the new savepoint marks where a later
    // rollback() stops. A member that writes A, commits, writes B and rolls back keeps A and loses
    // B.
    exec_locked("RELEASE vellumor_member");
    exec_locked(kMemberSavepoint);
    return;
  }
  if (sqlite3_get_autocommit(db) != 0) return;
  exec_locked("COMMIT");
  note_commit_locked(db);
}

void SqliteConnection::rollback() {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  if (sqlite3_get_autocommit(db) != 0) return;
  // ROLLBACK TO undoes the work but leaves the savepoint in place, so the member can go on and
  // end_group_member() still finds it.
  exec_locked(in_group_ ? "ROLLBACK TO vellumor_member" : "ROLLBACK");
}

void SqliteConnection::begin(bool immediate) {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  if (in_group_) {
    check_group_locked(db);
    return;
  }
  begin_locked(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

void SqliteConnection::begin_group() {
  std::lock_guard lock(mu_);
  begin_locked("BEGIN IMMEDIATE");
  // Set only once BEGIN has succeeded; a failed one leaves the connection outside a group.
  in_group_ = true;
}

void SqliteConnection::begin_group_member() {
  std::lock_guard lock(mu_);
  check_group_locked(checked_db());
  exec_locked(kMemberSavepoint);
}

void SqliteConnection::end_group_member(bool keep) {
  std::lock_guard lock(mu_);
  check_group_locked(checked_db());
  if (!keep) exec_locked("ROLLBACK TO vellumor_member");
  // Needed on both paths: after ROLLBACK TO the savepoint still exists, and without the release
  // the next member's savepoint would be nested inside it.
  exec_locked("RELEASE vellumor_member");
}

void SqliteConnection::commit_group() {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  // Cleared before anything that can throw, so the connection leaves the group whatever the
  // outcome.
  in_group_ = false;
  if (sqlite3_get_autocommit(db) != 0) throw SqliteError(SQLITE_ABORT, kGroupLostMessage);
  try {
    exec_locked("COMMIT");
  } catch (...) {
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open. It is rolled back here so that the next begin_group() does not meet it.
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  note_commit_locked(db);
}

void SqliteConnection::abandon_group() noexcept {
  std::lock_guard lock(mu_);
  in_group_ = false;
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool SqliteConnection::in_group() const {
  std::lock_guard lock(mu_);
  return in_group_;
}

bool SqliteConnection::in_transaction() const {
  std::lock_guard lock(mu_);
  return sqlite3_get_autocommit(checked_db()) == 0;
}

bool SqliteConnection::holds_write_transaction() const {
  std::lock_guard lock(mu_);
  // A deferred transaction that has only read gives false here while in_transaction() gives true.
  // The null schema name asks for the highest state over all attached databases.
  return sqlite3_txn_state(checked_db(), nullptr) == SQLITE_TXN_WRITE;
}

void SqliteConnection::set_busy_timeout(int busy_timeout_ms) {
  std::lock_guard lock(mu_);
  install_busy_wait(checked_db(), busy_wait_, busy_timeout_ms);
  busy_timeout_ms_ = busy_timeout_ms;
}

int SqliteConnection::busy_timeout_ms() const {
  std::lock_guard lock(mu_);
  return busy_timeout_ms_;
}

bool SqliteConnection::checkpoint_truncate(int busy_timeout_ms) {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  if (in_group_) return false;  // the group's own transaction would block it
  install_busy_wait(db, busy_wait_, busy_timeout_ms);
  int log_frames = 0;
  int checkpointed = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                           &checkpointed);
  // Restored before the result is looked at, so the busy and error paths below also leave with the
  // connection's own timeout.
  install_busy_wait(db, busy_wait_, busy_timeout_ms_);
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) throw_db_error(db, rc);
  return true;
}

void SqliteConnection::checkpoint_passive() {
  std::lock_guard lock(mu_);
  sqlite3* db = checked_db();
  const int rc =
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Busy is no failure here: the frames that could not be copied stay in the WAL for a later
  // checkpoint.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) throw_db_error(db, rc);
}

void SqliteConnection::hand_checkpoints_to(std::function<void(int wal_frames)> on_commit) {
  std::lock_guard lock(mu_);
  on_wal_commit_ = std::move(on_commit);
  // SQLite takes a plain function pointer, so the lambda captures nothing and gets the connection
  // through `self`. Exceptions are caught inside it because they must not travel through SQLite's
  // C code.
  const auto hook = [](void* self, sqlite3*, const char*, int wal_frames) -> int {
    try {
      static_cast<SqliteConnection*>(self)->on_wal_commit_(wal_frames);
    } catch (const std::exception&) {
      // The commit is in the file already; a checkpoint not asked for now is
      // asked for by the next commit.
    }
    return SQLITE_OK;
  };
  sqlite3_wal_hook(checked_db(), hook, this);
}

void SqliteConnection::close() noexcept {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return;
  // Statements are finalized before the handle is closed; with any left over, sqlite3_close_v2()
  // would keep the database open until the last one is gone.
  finalize_statements_locked();
  for (auto& [text, stmt] : control_statements_) sqlite3_finalize(stmt);
  control_statements_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::uint64_t SqliteConnection::statements_run() const {
  std::lock_guard lock(mu_);
  return statements_run_;
}

bool SqliteConnection::is_closed() const {
  std::lock_guard lock(mu_);
  return db_ == nullptr;
}

std::size_t SqliteConnection::release_cached_pages() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return 0;
  int used_before = 0;
  int highwater = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &used_before, &highwater, 0);
  sqlite3_db_release_memory(db_);
  int used_after = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &used_after, &highwater, 0);
  // For 900,000 bytes before and 200,000 after, the answer is 700,000. The comparison keeps a
  // cache that did not shrink from turning into a huge unsigned number.
  return used_before > used_after ? static_cast<std::size_t>(used_before - used_after) : 0;
}

std::size_t SqliteConnection::release_unused_statements() {
  std::lock_guard lock(mu_);
  // If ten statements ran since the connection opened, the first call sees 10 against 0, notes 10
  // and frees nothing. A second call that still sees 10 empties the cache. The transaction control
  // statements are kept in either case.
  const bool unused = statements_run_ == statements_run_at_release_;
  statements_run_at_release_ = statements_run_;
  if (db_ == nullptr || !unused) return 0;
  const std::size_t released = statements_.size();
  finalize_statements_locked();
  return released;
}

Transaction::Transaction(SqliteConnection& connection, Mode mode) : connection_(connection) {
  // Inside a write group this opens nothing, and commit or rollback then act on the current
  // member's savepoint.
  connection_.begin(mode == Mode::kImmediate);
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    connection_.rollback();
  } catch (...) {
    // The connection may be closed or broken; nothing was committed either way.
  }
}

void Transaction::commit() {
  connection_.commit();
  // Set only after the commit has returned: if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace vellumor::persistence
