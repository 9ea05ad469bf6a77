#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/sqlite_connection.h"

// The single-writer rule. One thread of the HTTP process, the persistence
// consumer, is the writer; every other thread of either process turns a
// mutating statement into a persistence command for it. Statements run
// directly when the calling thread is the writer, or while a direct-write
// bypass is active (the thread's own guard, the start's process-wide one, or
// the environment switch).
namespace vellumor::persistence {

// Makes the calling thread the writer of this process (the consumer, at start).
void register_sqlite_writer_thread();
// Forgets the writer (the consumer, at stop).
void clear_sqlite_writer_thread();
// True when a writer is registered and it is the calling thread.
bool is_sqlite_writer_thread();

// While a thread holds one, that thread writes directly. Guards nest. Paths
// that must read their own write use the waiting calls of the database
// handle instead. Held process-wide, one thread's guard (an AI session's
// commit) sent every other thread's writes direct as well, where they met
// the writer on the file's lock and slept and polled there, and a write that
// expected to be queued could leave its transaction open.
class SqliteWritesBypass {
 public:
  SqliteWritesBypass();
  SqliteWritesBypass(const SqliteWritesBypass&) = delete;
  SqliteWritesBypass& operator=(const SqliteWritesBypass&) = delete;
  ~SqliteWritesBypass();
};
// While any thread of the process holds one, every thread of the process
// writes directly: the start-up sequence, before the writer runs.
class StartupSqliteWritesBypass {
 public:
  StartupSqliteWritesBypass();
  StartupSqliteWritesBypass(const StartupSqliteWritesBypass&) = delete;
  StartupSqliteWritesBypass& operator=(const StartupSqliteWritesBypass&) = delete;
  ~StartupSqliteWritesBypass();
};

// True when this thread holds a bypass guard or the start's is held, else the
// environment switch read now.
bool allow_direct_sqlite_writes();

// The environment switch, read anew at every call of from_env:
// VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES, or when that is unset or blank the older
// DRAFTWELL_ALLOW_DIRECT_SQLITE_WRITES; on for "1", "yes", "true".
struct SQLiteWriteEnvironmentSettings {
  bool direct_writes = false;
  static SQLiteWriteEnvironmentSettings from_env();
};

// One statement of a batch: the text and its positional parameters (a JSON array).
struct SqlOperation {
  std::string sql;
  nlohmann::json params = nlohmann::json::array();
};

// The executor of a transaction block off the writer thread: collects every
// statement, reads included, and answers the queued cursor. Nothing runs.
class TxnCollectingConnection final : public StatementExecutor {
 public:
  using StatementExecutor::execute;
  Cursor execute(std::string_view sql, const nlohmann::json& params) override;
  const std::vector<SqlOperation>& operations() const { return operations_; }

 private:
  std::vector<SqlOperation> operations_;
};

// Queue one command on this process's persistence queue; false (after an error
// line) when the process has no queue or the queue refused it.
bool enqueue_execute_sql(std::string_view sql, const nlohmann::json& params);
// The same, taking the parameters over instead of copying them.
bool enqueue_execute_sql(std::string_view sql, nlohmann::json&& params);
// An empty list queues nothing and answers true.
bool enqueue_txn_batch(const std::vector<SqlOperation>& operations);
bool enqueue_delete_chapter(std::string_view chapter_db_id);

// Payload builders, shared with the waiting calls of the database handle.
nlohmann::json execute_sql_payload(std::string_view sql, const nlohmann::json& params);
nlohmann::json execute_sql_payload(std::string_view sql, nlohmann::json&& params);
nlohmann::json txn_batch_payload(const std::vector<SqlOperation>& operations);

}  // namespace vellumor::persistence
