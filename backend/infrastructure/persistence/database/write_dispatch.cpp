/*
 * Answers whether the calling thread is the writer or may write directly, and packs statements
 * into JSON commands for the persistence queue. The writer's id and the start-up depth are atomics
 * shared by the process, while the ordinary bypass depth belongs to each thread. The statements of
 * a transaction block gather in TxnCollectingConnection and leave as one batch command. SQL
 * payloads pass through as_param_list, so their `params` are an array. A true from an enqueue call
 * tells of queueing, not of the statement having run.
 */
#include "infrastructure/persistence/database/write_dispatch.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/queue/persistence_queue.h"

namespace vellumor::persistence {
namespace {

// Process-wide; the identity changes only when the consumer starts or stops.
std::atomic<std::thread::id> g_writer_thread{std::thread::id()};
std::atomic<int> g_bypass_depth{0};
// The guards of the calling thread (the start's are process-wide).
thread_local int t_bypass_depth = 0;

auto& write_dispatch_log() {
  static auto logger = logging::get_logger("persistence.write_dispatch");
  return logger;
}

// Null becomes [], a lone 5 becomes [5], and an array stays as it is, so applying this twice to a
// list changes nothing. A JSON object counts as one parameter and is wrapped too.
nlohmann::json as_param_list(const nlohmann::json& params) {
  if (params.is_array()) return params;
  if (params.is_null()) return nlohmann::json::array();
  return nlohmann::json::array({params});
}

nlohmann::json as_param_list(nlohmann::json&& params) {
  if (params.is_array()) return std::move(params);
  if (params.is_null()) return nlohmann::json::array();
  nlohmann::json list = nlohmann::json::array();
  list.push_back(std::move(params));
  return list;
}

}  // namespace

void register_sqlite_writer_thread() { g_writer_thread.store(std::this_thread::get_id()); }

void clear_sqlite_writer_thread() { g_writer_thread.store(std::thread::id()); }

// The default id stands for no writer, so before registration and after clearing this is false on
// every thread.
bool is_sqlite_writer_thread() {
  const std::thread::id writer = g_writer_thread.load();
  return writer != std::thread::id() && writer == std::this_thread::get_id();
}

// A depth rather than a flag: when an inner guard ends, 2 falls to 1 and the outer one still
// holds. The guard must end on the thread that created it, since the counter is thread-local.
SqliteWritesBypass::SqliteWritesBypass() { ++t_bypass_depth; }

SqliteWritesBypass::~SqliteWritesBypass() { --t_bypass_depth; }

StartupSqliteWritesBypass::StartupSqliteWritesBypass() { g_bypass_depth.fetch_add(1); }

StartupSqliteWritesBypass::~StartupSqliteWritesBypass() { g_bypass_depth.fetch_sub(1); }

// The guards are looked at first, so the environment is read only when none is held.
bool allow_direct_sqlite_writes() {
  if (t_bypass_depth > 0 || g_bypass_depth.load() > 0) return true;
  return SQLiteWriteEnvironmentSettings::from_env().direct_writes;
}

SQLiteWriteEnvironmentSettings SQLiteWriteEnvironmentSettings::from_env() {
  const char* value = std::getenv("VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES");
  // Only an unset or blank value falls through to the older name; "0" is neither, so it decides
  // alone even when the older variable says "1".
  if (value == nullptr || text::is_blank(value))
    value = std::getenv("DRAFTWELL_ALLOW_DIRECT_SQLITE_WRITES");
  return SQLiteWriteEnvironmentSettings{value != nullptr && text::is_truthy_text(value)};
}

Cursor TxnCollectingConnection::execute(std::string_view sql, const nlohmann::json& params) {
  // The text is copied because the view may not outlive this call, whereas the operations are read
  // after the block.
  operations_.push_back(SqlOperation{std::string(sql), as_param_list(params)});
  return Cursor::queued();
}

nlohmann::json execute_sql_payload(std::string_view sql, const nlohmann::json& params) {
  return {{"sql", std::string(sql)}, {"params", as_param_list(params)}};
}

nlohmann::json execute_sql_payload(std::string_view sql, nlohmann::json&& params) {
  nlohmann::json payload = nlohmann::json::object();
  payload["sql"] = std::string(sql);
  payload["params"] = as_param_list(std::move(params));
  return payload;
}

nlohmann::json txn_batch_payload(const std::vector<SqlOperation>& operations) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& operation : operations) {
    list.push_back({{"sql", operation.sql}, {"params", as_param_list(operation.params)}});
  }
  return {{"operations", std::move(list)}};
}

bool enqueue_execute_sql(std::string_view sql, const nlohmann::json& params) {
  // as_param_list returns a temporary, which selects the overload taking an rvalue; passing
  // `params` itself would call this function again without end.
  return enqueue_execute_sql(sql, as_param_list(params));
}

bool enqueue_execute_sql(std::string_view sql, nlohmann::json&& params) {
  PersistenceQueue& queue = get_persistence_queue();
  if (!queue.get_queue()) {
    VLOG_ERROR(write_dispatch_log(), "持久化队列未就绪，丢弃写 SQL");
    return false;
  }
  return queue.push("execute_sql", execute_sql_payload(sql, std::move(params)));
}

bool enqueue_txn_batch(const std::vector<SqlOperation>& operations) {
  // Tested before the queue is looked at, so a block without statements succeeds even where no
  // queue exists.
  if (operations.empty()) return true;
  PersistenceQueue& queue = get_persistence_queue();
  if (!queue.get_queue()) {
    VLOG_ERROR(write_dispatch_log(), "持久化队列未就绪，丢弃事务批量写");
    return false;
  }
  return queue.push("execute_sql_txn_batch", txn_batch_payload(operations));
}

bool enqueue_delete_chapter(std::string_view chapter_db_id) {
  PersistenceQueue& queue = get_persistence_queue();
  if (!queue.get_queue()) return false;
  return queue.push("delete_chapter", {{"chapter_db_id", std::string(chapter_db_id)}});
}

}  // namespace vellumor::persistence
