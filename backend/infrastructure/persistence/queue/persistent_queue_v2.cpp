/*
 * Stores commands as table rows and runs them on one consumer thread. A row starts as pending,
 * pop() claims it as processing, and process() runs its handler and then calls ack() for completed
 * or nack() for pending again or failed. A row left in processing past the time-out can be claimed
 * again, so a handler may see the same command more than once and has to tolerate that. Handlers
 * must be registered before the consumer starts, because a command without one fails for good. The
 * mutex guards the handler map and the thread object, while the database transaction guards the
 * claims.
 */
#include "infrastructure/persistence/queue/persistent_queue_v2.h"

#include <pthread.h>

#include <stdexcept>

#include <fmt/format.h>

#include "common/json/json_text.h"
#include "common/text/error_kind.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/queue/persistence_command.h"

namespace vellumor::persistence {

namespace {

auto persistent_queue_v2_log() {
  static auto log = logging::get_logger("infrastructure.persistence.persistent_queue");
  return log;
}

constexpr std::string_view kInsert =
    "INSERT INTO persistence_queue (command_type, payload, priority, max_retries) VALUES (?, ?, ?, "
    "?)";

// Pending rows come before stale processing ones whatever their priority: a pending row of
// priority 0 is taken ahead of a stale row of priority 9. Within each group the higher priority
// wins, then the older row, then the lower id. The parameters are the stale cutoff and the row
// limit, in that order.
constexpr std::string_view kClaimable =
    "SELECT id, command_type, payload, status, priority, retry_count, max_retries, created_at, "
    "error_message "
    "FROM persistence_queue WHERE status = 'pending' OR (status = 'processing' AND updated_at < ?) "
    "ORDER BY CASE status WHEN 'pending' THEN 0 ELSE 1 END, priority DESC, created_at ASC, id ASC "
    "LIMIT ?";

// A null payload is stored as an empty object, so the handler gets an object to look fields up in.
std::string payload_text(const nlohmann::json& payload) {
  return json_text::dump_escaped(payload.is_null() ? nlohmann::json::object() : payload);
}

void check_type(std::string_view command_type) {
  if (!is_durable_command_type(command_type)) {
    throw std::invalid_argument(fmt::format("不支持的持久化命令类型: {}", command_type));
  }
}

// Integer columns may be null in rows written by hand.
long long int_field(const nlohmann::json& row, const char* key, long long fallback) {
  // A missing key, a null and a non-integer such as 2.0 all give the fallback.
  auto it = row.find(key);
  return it != row.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

// Read or replace the returned reference only while holding process_queue_mutex().
std::shared_ptr<PersistentQueueV2>& process_queue() {
  static std::shared_ptr<PersistentQueueV2> queue;
  return queue;
}

std::mutex& process_queue_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Text that names no known command type is refused as well, since the lookup then gives an empty
// optional.
bool is_durable_command_type(std::string_view command_type) {
  auto type = persistence_command_type_from_text(command_type);
  return type && *type != PersistenceCommandType::kExecuteSql &&
         *type != PersistenceCommandType::kExecuteSqlTxnBatch &&
         *type != PersistenceCommandType::kDeleteChapter;
}

nlohmann::ordered_json DurableCommand::to_dict() const {
  return {{"command_type", command_type},
          {"payload", payload},
          {"priority", priority},
          {"max_retries", max_retries},
          {"command_id", command_id},
          {"status", status},
          {"retry_count", retry_count},
          {"created_at", created_at},
          {"error_message",
           error_message ? nlohmann::ordered_json(*error_message) : nlohmann::ordered_json()}};
}

// Only payload is required: a row without it, or with malformed JSON text in it, throws. Other
// columns that are missing or of the wrong type keep their defaults.
DurableCommand DurableCommand::from_row(const nlohmann::json& row) {
  DurableCommand command;
  if (row.contains("command_type") && row["command_type"].is_string())
    command.command_type = row["command_type"];
  const auto& payload = row.at("payload");
  command.payload =
      payload.is_string() ? nlohmann::json::parse(payload.get<std::string>()) : payload;
  command.priority = int_field(row, "priority", 0);
  command.max_retries = int_field(row, "max_retries", 3);
  command.command_id = int_field(row, "id", 0);
  if (row.contains("status") && row["status"].is_string()) command.status = row["status"];
  command.retry_count = int_field(row, "retry_count", 0);
  if (row.contains("created_at") && row["created_at"].is_string())
    command.created_at = row["created_at"];
  if (row.contains("error_message") && row["error_message"].is_string())
    command.error_message = row["error_message"];
  return command;
}

PersistentQueueV2::PersistentQueueV2(std::shared_ptr<SQLiteConnectionPool> pool,
                                     PersistentQueueV2Options options)
    : pool_(std::move(pool)), options_([&] {
        // options_ is const, so the default clock has to be filled in before the member is
        // initialised; calling an empty std::function would throw.
        if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
        return std::move(options);
      }()) {
  // These settings tune concurrency and durability, and the queue works without them, so a failure
  // is logged and construction goes on. In WAL mode readers do not block the writer.
  try {
    auto connection = pool_->get_connection();
    connection->execute("PRAGMA journal_mode=WAL");
    connection->execute("PRAGMA synchronous=NORMAL");
    connection->execute("PRAGMA busy_timeout=5000");
    connection->execute("PRAGMA wal_autocheckpoint=100");
    connection->commit();
  } catch (const std::exception& e) {
    VLOG_WARN(persistent_queue_v2_log(), "WAL模式配置失败（非致命）: {}", e.what());
  }
  // The table comes from the schema script: a database it has not run on
  // has no durable queue.
  bool present = false;
  try {
    auto connection = pool_->get_connection();
    present =
        connection
            ->execute(
                "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'persistence_queue'")
            .fetchone()
            .has_value();
  } catch (const std::exception& e) {
    VLOG_ERROR(persistent_queue_v2_log(), "读取持久化队列表失败: {}", e.what());
    // Rethrown, unlike the setup failure above, because the queue cannot work without knowing that
    // its table exists.
    throw;
  }
  if (!present) {
    VLOG_ERROR(persistent_queue_v2_log(), "持久化队列表不存在：数据库未经建表脚本初始化");
    throw std::runtime_error(
        "持久化队列表不存在：数据库未经建表脚本初始化，请重启程序以完成数据库初始化");
  }
  try {
    auto connection = pool_->get_connection();
    // Each recovery costs one retry: a stale row at 2 of 3 goes back to pending at 3 of 3, while
    // one already at 3 of 3 is left alone by this statement.
    auto cursor = connection->execute(
        "UPDATE persistence_queue SET status = 'pending', retry_count = retry_count + 1, "
        "error_message = 'zombie_task_recovered' "
        "WHERE status = 'processing' AND updated_at < ? AND retry_count < max_retries",
        nlohmann::json::array({zombie_cutoff(ZOMBIE_TIMEOUT_MINUTES)}));
    connection->commit();
    if (auto count = cursor.rowcount(); count > 0) {
      zombie_recovered_ += count;
      VLOG_INFO(persistent_queue_v2_log(), "恢复了 {} 个僵尸任务", count);
    }
  } catch (const std::exception& e) {
    VLOG_WARN(persistent_queue_v2_log(), "僵尸任务恢复失败: {}", e.what());
  }
}

PersistentQueueV2::~PersistentQueueV2() {
  stop_consumer();
  // A consumer left behind by a hanging handler must be gone before the
  // queue's memory is.
  std::unique_lock lock(mu_);
  // No time limit here, unlike in stop_consumer(): a detached loop still uses the members, so
  // destruction lasts as long as the running handler does.
  wake_.wait(lock, [&] { return !running_.load(); });
}

// The result is compared with stored stamps as text inside SQL, so its format must sort in the
// same order as theirs.
std::string PersistentQueueV2::now_text(std::chrono::seconds ago) const {
  return timestamps::sql_utc(options_.clock() - ago);
}

std::string PersistentQueueV2::zombie_cutoff(int minutes) const {
  return now_text(std::chrono::minutes(minutes));
}

// The type is checked before a connection is taken. Failures are logged and rethrown, which the
// adapter's push relies on to report false.
long long PersistentQueueV2::push(std::string_view command_type, const nlohmann::json& payload,
                                  int priority, int max_retries) {
  try {
    check_type(command_type);
    auto connection = pool_->get_connection();
    auto cursor = connection->execute(
        kInsert,
        nlohmann::json::array({command_type, payload_text(payload), priority, max_retries}));
    connection->commit();
    // Counted after the commit, so a failed insert never raises it.
    ++queued_;
    VLOG_DEBUG(persistent_queue_v2_log(), "命令已入队: id={}, type={}", cursor.lastrowid(),
               command_type);
    return cursor.lastrowid();
  } catch (const std::exception& e) {
    VLOG_ERROR(persistent_queue_v2_log(), "推入命令失败: {}, {}", command_type, e.what());
    throw;
  }
}

std::vector<long long> PersistentQueueV2::push_batch(
    const std::vector<std::pair<std::string, nlohmann::json>>& commands) {
  std::vector<long long> ids;
  if (commands.empty()) return ids;
  try {
    // All types are checked before the transaction opens: one bad type among three commands means
    // none is inserted.
    for (const auto& [type, payload] : commands) check_type(type);
    auto connection = pool_->get_connection();
    Transaction transaction(*connection);
    for (const auto& [type, payload] : commands) {
      // Batch rows get the same priority 0 and budget of 3 that push() uses by default.
      ids.push_back(
          connection->execute(kInsert, nlohmann::json::array({type, payload_text(payload), 0, 3}))
              .lastrowid());
    }
    transaction.commit();
    queued_ += static_cast<long long>(ids.size());
    VLOG_DEBUG(persistent_queue_v2_log(), "批量入队 {} 个命令", ids.size());
    return ids;
  } catch (const std::exception& e) {
    VLOG_ERROR(persistent_queue_v2_log(), "批量推入命令失败: {}", e.what());
    throw;
  }
}

std::vector<DurableCommand> PersistentQueueV2::pop(int batch_size, int zombie_timeout_minutes) {
  std::vector<DurableCommand> claimed;
  try {
    auto connection = pool_->get_connection();
    // Immediate: the read of the claimable rows and their claim hold the write
    // lock together, so no other consumer can claim them in between.
    Transaction transaction(*connection, Transaction::Mode::kImmediate);
    auto rows =
        connection
            ->execute(kClaimable,
                      nlohmann::json::array({zombie_cutoff(zombie_timeout_minutes), batch_size}))
            .fetchall();
    if (rows.empty()) return claimed;
    std::string placeholders;
    // The time goes first because started_at is the first placeholder in the UPDATE; the ids
    // follow. Three rows give "?, ?, ?" and four parameters.
    auto params = nlohmann::json::array({now_text()});
    for (const auto& row : rows) {
      placeholders += placeholders.empty() ? "?" : ", ?";
      params.push_back(row["id"]);
    }
    connection->execute(
        fmt::format(
            "UPDATE persistence_queue SET status = 'processing', started_at = ? WHERE id IN ({})",
            placeholders),
        params);
    transaction.commit();
    long long zombies = 0;
    for (const auto& row : rows) {
      // The rows were read before the UPDATE, so a status of processing here marks a stale row
      // that was taken over from an earlier claim.
      if (row["status"] == "processing") ++zombies;
      auto command = DurableCommand::from_row(row);
      // Replaces the status read before the claim with the one now stored.
      command.status = "processing";
      claimed.push_back(std::move(command));
    }
    if (zombies > 0) {
      zombie_recovered_ += zombies;
      VLOG_WARN(persistent_queue_v2_log(), "恢复了 {} 个僵尸任务", zombies);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(persistent_queue_v2_log(), "弹出命令失败: {}", e.what());
    // A failure looks like an empty queue to the consumer, which then waits before it polls again.
    claimed.clear();
  }
  return claimed;
}

// A failure is only logged. The row then stays in processing and is claimed again after the
// time-out, which runs its handler a second time.
void PersistentQueueV2::ack(long long command_id) {
  try {
    auto connection = pool_->get_connection();
    connection->execute(
        "UPDATE persistence_queue SET status = 'completed', completed_at = ? WHERE id = ?",
        nlohmann::json::array({now_text(), command_id}));
    connection->commit();
    ++processed_;
  } catch (const std::exception& e) {
    VLOG_ERROR(persistent_queue_v2_log(), "确认命令失败: id={}, {}", command_id, e.what());
  }
}

void PersistentQueueV2::nack(long long command_id, std::string_view error, bool retry) {
  try {
    auto connection = pool_->get_connection();
    // The immediate mode takes the write lock before the read, so no other writer can change
    // retry_count between the check and the update.
    Transaction transaction(*connection, Transaction::Mode::kImmediate);
    auto row = connection
                   ->execute("SELECT retry_count, max_retries FROM persistence_queue WHERE id = ?",
                             nlohmann::json::array({command_id}))
                   .fetchone();
    if (!row) {
      VLOG_ERROR(persistent_queue_v2_log(), "命令不存在: id={}", command_id);
      return;
    }
    auto retry_count = int_field(*row, "retry_count", 0);
    auto max_retries = int_field(*row, "max_retries", 3);
    // The budget counts retries, not runs. With max_retries 3, failures at counts 0, 1 and 2 send
    // the row back to pending, and the failure at 3 ends it, after four runs in all.
    if (retry && retry_count < max_retries) {
      connection->execute(
          "UPDATE persistence_queue SET status = 'pending', retry_count = retry_count + 1, "
          "error_message = ? WHERE id = ?",
          nlohmann::json::array({error, command_id}));
      transaction.commit();
      ++retried_;
      VLOG_WARN(persistent_queue_v2_log(), "命令将重试: id={}, attempt={}/{}, error={}", command_id,
                retry_count + 1, max_retries, error);
    } else {
      // completed_at is set for failed rows too, because cleanup() measures their age by it.
      connection->execute(
          "UPDATE persistence_queue SET status = 'failed', completed_at = ?, error_message = ? "
          "WHERE id = ?",
          nlohmann::json::array({now_text(), error, command_id}));
      transaction.commit();
      ++failed_;
      VLOG_ERROR(persistent_queue_v2_log(), "命令最终失败: id={}, attempts={}/{}, error={}",
                 command_id, retry_count, max_retries, error);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(persistent_queue_v2_log(), "处理失败命令异常: id={}, {}", command_id, e.what());
  }
}

void PersistentQueueV2::register_handler(std::string command_type, Handler handler) {
  // Logged before the insert, which moves the name away.
  VLOG_DEBUG(persistent_queue_v2_log(), "已注册处理器: {}", command_type);
  std::lock_guard lock(mu_);
  // A second registration for the same type replaces the first.
  handlers_.insert_or_assign(std::move(command_type), std::move(handler));
}

void PersistentQueueV2::process(const DurableCommand& command) {
  Handler handler;
  {
    // The handler is copied under the lock but run without it. The mutex is not recursive, so a
    // handler that registers another one would otherwise deadlock, and a slow one would hold up
    // every user of mu_.
    std::lock_guard lock(mu_);
    if (auto it = handlers_.find(command.command_type); it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    auto error = fmt::format("未注册的命令类型: {}", command.command_type);
    VLOG_WARN(persistent_queue_v2_log(), "{}", error);
    // No retry: the row becomes failed at once, even with its budget unused.
    nack(command.command_id, error, /*retry=*/false);
    return;
  }
  try {
    handler(command.payload);
  } catch (const std::exception& e) {
    // nack() stores this text in the row's error_message, so the cause stays readable after the
    // log is gone.
    auto error = text::error_kind(e) + ": " + e.what();
    VLOG_ERROR(persistent_queue_v2_log(), "处理命令失败: {}, {}", command.command_type, error);
    nack(command.command_id, error);
    return;
  }
  ack(command.command_id);
}

// Age counts from completed_at, and the limit is 24 * 7 = 168 hours. Pending and processing rows
// are never deleted, however old they are.
void PersistentQueueV2::cleanup() {
  try {
    auto connection = pool_->get_connection();
    auto deleted =
        connection
            ->execute(
                "DELETE FROM persistence_queue WHERE status IN ('completed', 'failed') AND "
                "completed_at < ?",
                nlohmann::json::array({now_text(std::chrono::hours(24 * kCleanupAfterDays))}))
            .rowcount();
    connection->commit();
    if (deleted > 0) VLOG_INFO(persistent_queue_v2_log(), "清理了 {} 个已完成的旧任务", deleted);
    // Counts rows of every status, including finished ones not yet 7 days old. Exactly 5000 rows
    // give no warning.
    auto total = connection->execute("SELECT COUNT(*) AS n FROM persistence_queue")
                     .fetchone()
                     .value()["n"]
                     .get<long long>();
    if (total > QUEUE_BLOAT_WARNING) {
      VLOG_WARN(persistent_queue_v2_log(), "持久化队列积压: 当前 {} 行，超过阈值 {}", total,
                QUEUE_BLOAT_WARNING);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(persistent_queue_v2_log(), "清理旧任务失败: {}", e.what());
  }
}

nlohmann::ordered_json PersistentQueueV2::get_stats() {
  try {
    auto connection = pool_->get_connection();
    // Each comparison yields 0 or 1, so SUM counts the matches; over an empty table SUM is null
    // and COALESCE turns it into 0. Zombie rows are also counted under processing, so the two must
    // not be added.
    auto row = connection
                   ->execute(
                       "SELECT COUNT(*) AS total, "
                       "COALESCE(SUM(status = 'pending'), 0) AS pending, "
                       "COALESCE(SUM(status = 'processing'), 0) AS processing, "
                       "COALESCE(SUM(status = 'completed'), 0) AS completed, "
                       "COALESCE(SUM(status = 'failed'), 0) AS failed, "
                       "COALESCE(SUM(status = 'processing' AND updated_at < ?), 0) AS zombie "
                       "FROM persistence_queue",
                       nlohmann::json::array({zombie_cutoff(ZOMBIE_TIMEOUT_MINUTES)}))
                   .fetchone()
                   .value();
    nlohmann::ordered_json queue_stats;
    for (const char* key : {"total", "pending", "processing", "completed", "failed", "zombie"})
      queue_stats[key] = row[key];
    // queue_stats describes the shared table, whereas consumer_stats covers only this object since
    // its construction.
    return {{"queue_stats", queue_stats},
            {"consumer_stats",
             {{"queued", queued_.load()},
              {"processed", processed_.load()},
              {"failed", failed_.load()},
              {"retried", retried_.load()},
              {"zombie_recovered", zombie_recovered_.load()}}},
            {"consumer_running", is_consumer_running()},
            {"wal_mode", true},
            {"zombie_timeout_minutes", ZOMBIE_TIMEOUT_MINUTES}};
  } catch (const std::exception& e) {
    VLOG_ERROR(persistent_queue_v2_log(), "获取统计信息失败: {}", e.what());
    return {{"error", e.what()}};
  }
}

bool PersistentQueueV2::is_consumer_running() const { return running_.load(); }

void PersistentQueueV2::start_consumer() {
  std::lock_guard lock(mu_);
  // After a stop that timed out, running_ remains true until the old loop ends, so a new consumer
  // is refused until then.
  if (running_.load()) {
    VLOG_WARN(persistent_queue_v2_log(), "消费者线程已在运行");
    return;
  }
  // Assigning to a joinable std::thread would terminate the process. The join cannot deadlock on
  // mu_, because the loop clears running_ in its last locked section.
  if (consumer_.joinable()) consumer_.join();  // a loop that ended on its own
  // Both flags are set before the thread exists: a leftover stop_ would end the new loop at once,
  // and a second start must already see running_.
  stop_ = false;
  running_ = true;
  consumer_ = std::thread(&PersistentQueueV2::consumer_loop, this);
  VLOG_INFO(persistent_queue_v2_log(), "持久化队列消费者已启动");
}

void PersistentQueueV2::stop_consumer() {
  std::thread consumer;
  {
    std::lock_guard lock(mu_);
    if (!consumer_.joinable()) return;
    // Set under mu_, so the idle wait cannot miss it between checking its predicate and going to
    // sleep.
    stop_ = true;
    // Moving the thread out makes a concurrent second stop return early, so only one caller joins
    // or detaches it.
    consumer = std::move(consumer_);
  }
  wake_.notify_all();
  {
    // The loop checks the stop flag between commands; a handler that hangs
    // must not hold the stop past 5 s.
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, std::chrono::seconds(5), [&] { return !running_.load(); });
  }
  if (running_.load()) {
    // Destroying a joinable thread would terminate the process. stop_ stays true, so the detached
    // loop ends once its current handler returns.
    consumer.detach();
  } else {
    consumer.join();
  }
  VLOG_INFO(persistent_queue_v2_log(), "持久化队列消费者已停止");
}

void PersistentQueueV2::consumer_loop() {
  // Linux allows 15 characters for a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "PersistQueueV2");
  VLOG_INFO(persistent_queue_v2_log(), "持久化队列消费者开始轮询...");
  auto idle_wait = [&](double seconds) {
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop_.load(); });
  };
  while (!stop_.load()) {
    try {
      auto batch = pop();
      if (batch.empty()) {
        idle_wait(options_.poll_seconds);
        continue;
      }
      for (const auto& command : batch) {
        if (stop_.load()) break;  // the rest are re-claimed after the time-out
        process(command);
      }
      // Checked once per batch against the number of acks: ten full batches of 10 reach 100 and
      // trigger a clean-up. A total of 0 passes as well.
      if (processed_.load() % 100 == 0) cleanup();
    } catch (const std::exception& e) {
      VLOG_ERROR(persistent_queue_v2_log(), "消费者异常: {}", e.what());
      // The pause keeps an error that repeats from turning the loop into a busy spin.
      idle_wait(1.0);
    }
  }
  VLOG_INFO(persistent_queue_v2_log(), "持久化队列消费者已退出");
  // The lock is held across the notify, so a waiting destructor cannot go on and destroy wake_
  // while it is still in use.
  std::lock_guard lock(mu_);
  running_ = false;
  wake_.notify_all();
}

std::shared_ptr<PersistentQueueV2> initialize_persistent_queue_v2(
    std::shared_ptr<SQLiteConnectionPool> pool) {
  // Built before the lock is taken: if the constructor throws, the earlier queue stays in place.
  auto queue = std::make_shared<PersistentQueueV2>(std::move(pool));
  {
    std::lock_guard lock(process_queue_mutex());
    process_queue() = queue;
  }
  VLOG_INFO(persistent_queue_v2_log(), "持久化队列 V2 已初始化");
  return queue;
}

std::shared_ptr<PersistentQueueV2> get_persistent_queue_v2() {
  std::lock_guard lock(process_queue_mutex());
  if (!process_queue())
    throw std::logic_error("持久化队列未初始化，请先调用 initialize_persistent_queue_v2()");
  // The returned copy shares ownership, so the queue survives a later replacement while a caller
  // holds it.
  return process_queue();
}

}  // namespace vellumor::persistence
