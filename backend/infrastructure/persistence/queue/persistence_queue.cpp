/*
 * Queues write commands from many threads and executes them on one consumer thread through the
 * handler registered for each type. A command goes from push or push_and_wait into the channel;
 * consumer_loop takes it, adds followers that may share a commit, runs them and then answers the
 * waiters. Stopping drains for a limited time and writes the rest to a spill file, which the next
 * start_consumer replays ahead of newer commands. One mutex covers the channel, handlers, thread
 * object and replay count, and it is released before a handler runs. Handlers must be registered
 * before the consumer starts, because a command of unknown type is only logged.
 */
#include "infrastructure/persistence/queue/persistence_queue.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "common/text/code_points.h"
#include "common/time/backoff.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/database/write_turn.h"

namespace vellumor::persistence {
namespace {

auto& persistence_queue_log() {
  static auto logger = logging::get_logger("persistence.queue");
  return logger;
}

// Rounds to the nearest millisecond instead of truncating: 0.2346 s becomes 234.6 and then 235,
// where a plain cast would give 234.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

constexpr char kWaitTimedOut[] = "持久化命令等待超时";
// await_queued compares a result's error with this text to tell a stopped writer from a failed
// command, so spill must keep answering with this same constant.
constexpr char kDeferred[] = "持久化消费者已停止，命令留待下次启动执行";

// Gives strings without quotes and other JSON values as their dump, so 3 becomes "3". A missing
// key and a null both give an empty string. The payload must be an object when this is called.
std::string text_field(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// Typed commands list just the keys that are present: {"novel_id": "n1", "chapter_number": 3}
// gives "novel_id=n1 chapter_number=3". SQL text is cut to its head, and a payload that is not an
// object leaves the type name alone.
std::string command_summary(std::string_view command_type, const nlohmann::json& payload) {
  if (!payload.is_object()) return std::string(command_type);
  if (command_type == "execute_sql") return text::head(text_field(payload, "sql"), 120);
  if (command_type == "execute_sql_txn_batch") {
    const auto it = payload.find("operations");
    // A missing or non-array "operations" counts as 0, which also keeps the [0] access below from
    // touching an empty array.
    const std::size_t count = it != payload.end() && it->is_array() ? it->size() : 0;
    std::string first;
    if (count > 0 && (*it)[0].is_object()) first = text::head(text_field((*it)[0], "sql"), 120);
    return fmt::format("{} 条语句, 首条: {}", count, first);
  }
  if (command_type == "batch") {
    const auto it = payload.find("commands");
    return fmt::format("{} 条子命令", it != payload.end() && it->is_array() ? it->size() : 0);
  }
  std::string summary;
  for (const char* key : {"novel_id", "chapter_number", "chapter_db_id"}) {
    if (payload.contains(key)) {
      if (!summary.empty()) summary += ' ';
      summary += fmt::format("{}={}", key, text_field(payload, key));
    }
  }
  return summary;
}

PersistenceQueue::PersistenceQueue(PersistenceQueueOptions options)
    : options_(std::move(options)) {}

// stop_consumer may give up waiting while a long command still runs, so the thread is joined here
// without a time limit; the members it uses must outlive it. The handle is moved out under the
// lock but joined outside it, because the consumer locks mu_ itself before it can end.
PersistenceQueue::~PersistenceQueue() {
  stop_consumer();
  std::thread consumer;
  {
    std::lock_guard lock(mu_);
    consumer = std::move(consumer_);
  }
  if (consumer.joinable()) consumer.join();
}

std::shared_ptr<LocalCommandQueue> PersistenceQueue::initialize() {
  std::lock_guard lock(mu_);
  // Repeated calls answer the same queue, so commands already in it are kept. If a channel of
  // another kind was injected, local_ is null and the new local queue takes that channel's place.
  if (!local_) {
    local_ = std::make_shared<LocalCommandQueue>();
    channel_ = local_;
    VLOG_INFO(persistence_queue_log(), "持久化队列已初始化");
  }
  return local_;
}

std::shared_ptr<CommandChannel> PersistenceQueue::get_queue() const {
  std::lock_guard lock(mu_);
  return channel_;
}

void PersistenceQueue::inject_queue(std::shared_ptr<CommandChannel> channel) {
  {
    std::lock_guard lock(mu_);
    channel_ = std::move(channel);
    // Null when the injected channel is not a local queue. The consumer then has nothing to take
    // from, await_queued falls back to an empty batch, and get_stats asks the channel for its
    // size.
    local_ = std::dynamic_pointer_cast<LocalCommandQueue>(channel_);
  }
  VLOG_INFO(persistence_queue_log(), "持久化队列已注入");
}

void PersistenceQueue::set_write_group(std::shared_ptr<WriteGroup> group) {
  std::lock_guard lock(mu_);
  write_group_ = std::move(group);
}

void PersistenceQueue::register_handler(std::string command_type, Handler handler) {
  std::lock_guard lock(mu_);
  // A replacement applies from the next lookup on; a handler already running is unaffected, since
  // execute_single works on its own copy.
  handlers_[std::move(command_type)] = std::move(handler);
}

std::vector<std::string> PersistenceQueue::registered_types() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> types;
  for (const auto& [type, handler] : handlers_) types.push_back(type);
  return types;
}

namespace {
// Only ever increased, so a caller compares two readings to learn whether this thread sent
// anything in between.
thread_local std::uint64_t t_commands_queued = 0;
}  // namespace

std::uint64_t commands_queued_by_this_thread() { return t_commands_queued; }

bool PersistenceQueue::push(std::string_view command_type, nlohmann::json payload) {
  // Counted before the channel is looked up, so a command that is then dropped or refused is
  // included here, whereas queued_ counts just the accepted ones.
  ++t_commands_queued;
  // Holds a reference of its own, so inject_queue can swap the channel while this submit is under
  // way.
  const std::shared_ptr<CommandChannel> channel = get_queue();
  if (!channel) {
    VLOG_WARN(persistence_queue_log(), "持久化队列未初始化，丢弃命令: {}", command_type);
    return false;
  }
  try {
    PersistenceCommand command{std::string(command_type), std::move(payload),
                               timestamps::epoch_seconds(), std::nullopt};
    // A refusal by the channel returns without a log line from here; the two other failures are
    // logged.
    if (!channel->submit(std::move(command))) return false;
    ++queued_;
    return true;
  } catch (const std::exception& e) {
    VLOG_ERROR(persistence_queue_log(), "推入持久化队列失败: {}", e.what());
    return false;
  }
}

// The whole list travels as one command: three pairs raise queued_ by 1, and they later count as
// one processed or one failed command. process_command unpacks the "command_type" and "payload"
// keys written here, so both places must agree on them.
bool PersistenceQueue::push_batch(
    const std::vector<std::pair<std::string, nlohmann::json>>& commands) {
  if (commands.empty()) return true;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [type, payload] : commands)
    list.push_back({{"command_type", type}, {"payload", payload}});
  return push("batch", {{"commands", std::move(list)}});
}

// Each failure to queue comes back as a not-ok result with a text and code 0, not as an exception.
// Once queued, the result is whatever the consumer hands to finish, or the deferred result if the
// command went to the spill file.
CommandResult PersistenceQueue::push_and_wait(std::string_view command_type, nlohmann::json payload,
                                              std::chrono::milliseconds timeout,
                                              const std::function<void()>& on_queued) {
  ++t_commands_queued;
  // The writer would wait for this thread's turn before it ran the command.
  if (WriteTurn::held_by_this_thread()) {
    VLOG_ERROR(persistence_queue_log(), "持有写入轮次时不能等待写入线程，拒绝命令: {}",
               command_type);
    return CommandResult{false, "持有写入轮次时不能等待写入线程", 0};
  }
  const std::shared_ptr<CommandChannel> channel = get_queue();
  if (!channel) {
    VLOG_WARN(persistence_queue_log(), "持久化队列未初始化，丢弃命令: {}", command_type);
    return CommandResult{false, "持久化队列未初始化", 0};
  }
  std::optional<std::future<CommandResult>> completion;
  try {
    completion = channel->submit_tracked(PersistenceCommand{
        std::string(command_type), std::move(payload), timestamps::epoch_seconds(), std::nullopt});
  } catch (const std::exception& e) {
    VLOG_ERROR(persistence_queue_log(), "推入持久化队列失败: {}", e.what());
    return CommandResult{false, e.what(), 0};
  }
  if (!completion) return CommandResult{false, "持久化队列拒绝了命令", 0};
  ++queued_;
  // A thread about to wait for the writer hands its reader connection back
  // first: under load most request threads wait for a commit, and each
  // holding a connection (page cache, schema) while it waited multiplied the
  // memory by the clients instead of by the reads under way.
  release_thread_connections();
  if (on_queued) on_queued();
  if (completion->wait_for(timeout) != std::future_status::ready) {
    VLOG_WARN(persistence_queue_log(), "持久化命令等待超时 ({}ms): {}", timeout.count(),
              command_type);
    return CommandResult{false, kWaitTimedOut, 0};
  }
  return completion->get();
}

// The consumer works in arrival order, so when the newest local command is finished, the ones
// queued before it are too. With no local queue, or no newest outcome to wait for, an empty SQL
// batch is queued behind the others and awaited instead.
CommandResult PersistenceQueue::await_queued(std::chrono::milliseconds timeout) {
  std::shared_ptr<LocalCommandQueue> local;
  {
    std::lock_guard lock(mu_);
    local = local_;
  }
  if (const auto newest = local ? local->newest_outcome() : nullptr) {
    release_thread_connections();  // as in push_and_wait
    const std::optional<CommandResult> result = newest->wait_for(timeout);
    if (!result) {
      VLOG_WARN(persistence_queue_log(), "持久化命令等待超时 ({}ms): 等待已排队的写入",
                timeout.count());
      return CommandResult{false, kWaitTimedOut, 0};
    }
    // A command that ran and failed says nothing of the writer: whether it
    // still commits is asked the way every other caller asks it.
    if (result->ok || result->error == kDeferred) return *result;
  }
  return push_and_wait("execute_sql_txn_batch",
                       nlohmann::json{{"operations", nlohmann::json::array()}}, timeout);
}

bool PersistenceQueue::is_consumer_running() const { return running_.load(); }

// mu_ is held throughout, so two simultaneous starts cannot create two threads; the second finds
// running_ already true.
void PersistenceQueue::start_consumer() {
  std::lock_guard lock(mu_);
  if (running_.load()) {
    VLOG_DEBUG(persistence_queue_log(), "持久化消费者线程已在运行，跳过重复 start");
    return;
  }
  // Joining with mu_ held cannot deadlock: the old consumer clears running_ in its last locked
  // section and afterwards only notifies. Assigning a new thread to a handle that is still
  // joinable would terminate the process.
  if (consumer_.joinable()) consumer_.join();  // an earlier consumer that has ended
  // Must come before the thread starts, so that no newer command is executed ahead of the replayed
  // ones.
  if (local_) replay_spill(*local_);
  // Cleared before the thread exists; a flag left over from an earlier stop would make the new
  // consumer skip its loop and go straight to draining.
  stop_requested_.store(false);
  running_.store(true);
  consumer_ = std::thread([this] { consumer_loop(); });
  VLOG_INFO(persistence_queue_log(), "持久化消费者线程已启动");
}

void PersistenceQueue::stop_consumer() {
  // Set before the wake-up, so that a woken taker sees the stop and does not go back to waiting.
  stop_requested_.store(true);
  {
    std::unique_lock lock(mu_);
    if (local_) local_->wake_takers();
    if (consumer_.joinable()) {
      // The wait releases mu_, which the consumer needs in order to look up handlers and to clear
      // running_. With the default options the drain has 3 s of these 5 s, but a single command
      // retrying on a locked database can outlast both. The thread then stays joinable, for a
      // later stop, start or the destructor to join.
      const bool ended = consumer_done_.wait_for(lock, to_ms(options_.join_timeout_seconds),
                                                 [this] { return !running_.load(); });
      if (ended) consumer_.join();
    }
  }
  // A consumer still busy with a long command keeps running; what waits
  // behind it goes to the spill file rather than being lost at exit.
  if (running_.load()) spill_pending();
  clear_sqlite_writer_thread();
  VLOG_INFO(persistence_queue_log(), "持久化消费者线程已停止");
}

// Each round takes one command, gathers more if the group allows, runs them under the write turn
// and then answers them. The queue and the group are read again every round, so changes made while
// running take effect. After a stop it drains, and clears running_ last.
void PersistenceQueue::consumer_loop() {
  char name[16] = {};
  // Linux limits a thread name to 16 bytes including the terminator and rejects a longer one, so
  // the 19-character name is cut to "PersistenceCons".
  std::string_view("PersistenceConsumer").copy(name, sizeof(name) - 1);
  pthread_setname_np(pthread_self(), name);

  register_sqlite_writer_thread();
  VLOG_INFO(persistence_queue_log(), "持久化消费者开始轮询...");
  while (!stop_requested_.load()) {
    try {
      std::shared_ptr<LocalCommandQueue> local;
      {
        std::lock_guard lock(mu_);
        local = local_;
      }
      // Without a local queue there is nothing to block on, so the loop sleeps one poll interval
      // and looks again.
      if (!local) {
        std::this_thread::sleep_for(to_ms(options_.poll_seconds));
        continue;
      }
      auto entry =
          local->take(to_ms(options_.poll_seconds), [this] { return stop_requested_.load(); });
      // Nothing arrived within the poll time, or a stop was requested; the loop condition decides
      // which.
      if (!entry) continue;
      std::vector<LocalCommandQueue::Entry> entries;
      entries.push_back(std::move(*entry));
      std::shared_ptr<WriteGroup> group;
      {
        std::lock_guard lock(mu_);
        group = write_group_;
      }
      std::vector<CommandResult> results;
      {
        // The group is gathered once the turn is ours: the commands queued
        // while another thread held it join this commit instead of each
        // waiting for one of its own.
        const WriteTurn turn;
        // A first command the group does not accept runs on its own, with nothing gathered behind
        // it.
        if (group && group->accepts(entries.front().command)) {
          const auto accept = [&group](const PersistenceCommand& command) {
            return group->accepts(command);
          };
          // The limit includes the first command, so at the default of 256 at most 255 more are
          // added. Gathering never waits: it ends as soon as take_if gives nothing.
          while (entries.size() < options_.max_group_size) {
            auto next = local->take_if(accept);
            if (!next) break;
            entries.push_back(std::move(*next));
          }
        }
        results = run_entries(group.get(), entries);
      }
      // Waking the waiters is a system call each, a sixth of the writer's
      // time under a crowd of digests: done once the turn is handed back,
      // what was committed is answered just the same.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // Results are matched to entries by position, so run_entries must return exactly one
        // result per entry, in the same order.
        local->finish(entries[i], std::move(results[i]));
        note_executed();
      }
    } catch (const std::exception& e) {
      VLOG_ERROR(persistence_queue_log(), "持久化消费者异常: {}", e.what());
    } catch (...) {
      VLOG_ERROR(persistence_queue_log(), "持久化消费者异常: unknown error");
    }
  }
  try {
    std::shared_ptr<LocalCommandQueue> local;
    {
      std::lock_guard lock(mu_);
      local = local_;
    }
    if (local) drain(*local);
  } catch (const std::exception& e) {
    VLOG_ERROR(persistence_queue_log(), "排空队列时处理命令失败: {}", e.what());
  }
  {
    // Changed under mu_ so that stop_consumer cannot test the flag, miss the notification and then
    // sleep until its timeout.
    std::lock_guard lock(mu_);
    running_.store(false);
  }
  consumer_done_.notify_all();
}

// Runs the remaining commands one by one, without groups. The budget is checked between commands
// only, so a command that has begun is finished even when it passes the deadline.
void PersistenceQueue::drain(LocalCommandQueue& local) {
  const auto deadline = std::chrono::steady_clock::now() + to_ms(options_.drain_budget_seconds);
  std::size_t drained = 0;
  bool timed_out = false;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = local.size() > 0;
      break;
    }
    // A zero wait turns an empty queue into the end of the drain.
    auto entry = local.take(std::chrono::milliseconds(0));
    if (!entry) break;
    run_alone(local, *entry);
    ++drained;
  }
  if (drained > 0) VLOG_INFO(persistence_queue_log(), "队列已排空，处理了 {} 条命令", drained);
  if (timed_out) {
    VLOG_WARN(persistence_queue_log(), "排空队列超时（{}s），可能还有未处理命令",
              options_.drain_budget_seconds);
    // Not lost: the leftovers go to the spill file, replayed at the next start.
    spill(local.take_all());
  }
}

void PersistenceQueue::run_alone(LocalCommandQueue& local, LocalCommandQueue::Entry& entry) {
  local.finish(entry, process_command(entry.command));
  note_executed();
}

// Tries the group first and falls back to single runs. A lone command skips the group, since there
// is no commit to share.
std::vector<CommandResult> PersistenceQueue::run_entries(
    WriteGroup* group, std::vector<LocalCommandQueue::Entry>& entries) {
  std::vector<CommandResult> results;
  if (entries.size() > 1 && group != nullptr && run_group(*group, entries, results)) return results;
  // One command, or a group that did not reach the file: nothing of it was
  // kept, so each command runs again on its own and gets its own outcome.
  results.clear();
  results.reserve(entries.size());
  for (const auto& entry : entries) results.push_back(process_command(entry.command));
  return results;
}

// Returns true only after the commit. A failing command does not break the group: process_command
// turns its exception into a result, and end_member is told not to keep it. With five members of
// which the third fails, four are committed and one is answered as failed. On false, results is
// empty and the caller runs all the entries again.
bool PersistenceQueue::run_group(WriteGroup& group, std::vector<LocalCommandQueue::Entry>& entries,
                                 std::vector<CommandResult>& results) {
  // Commands are processed on the consumer thread alone, so restoring these values loses no other
  // thread's counts. If processed_ goes from 100 to 105 and the commit then throws, it returns to
  // 100 before the rerun.
  const long long processed_before = processed_.load();
  const long long failed_before = failed_.load();
  try {
    group.begin();
    results.reserve(entries.size());
    for (const auto& entry : entries) {
      group.begin_member();
      results.push_back(process_command(entry.command));
      group.end_member(results.back().ok);
    }
    group.commit();
    return true;
  } catch (const std::exception& e) {
    VLOG_WARN(persistence_queue_log(), "成组提交未完成，{} 条命令逐条重新执行: {}", entries.size(),
              e.what());
  } catch (...) {
    VLOG_WARN(persistence_queue_log(), "成组提交未完成，{} 条命令逐条重新执行", entries.size());
  }
  group.abandon();
  // The commands run again; count them once.
  processed_.store(processed_before);
  failed_.store(failed_before);
  results.clear();
  return false;
}

// Turns whatever a handler does into one result and one count. Sub-commands of a batch run in
// order, and the first that throws ends the batch, so the later ones are not run and the whole
// command counts as one failure.
CommandResult PersistenceQueue::process_command(const PersistenceCommand& command) {
  take_returned_rows();  // nothing of an earlier command goes to this one
  try {
    if (command.command_type == "batch") {
      const auto it = command.payload.find("commands");
      if (it != command.payload.end() && it->is_array()) {
        for (const auto& element : *it) {
          if (!element.is_object()) continue;
          const std::string type = element.value("command_type", std::string());
          const auto payload_it = element.find("payload");
          // A missing payload, or one that is not an object, reaches the handler as an empty
          // object; list elements that are not objects were skipped above.
          const nlohmann::json payload = payload_it != element.end() && payload_it->is_object()
                                             ? *payload_it
                                             : nlohmann::json::object();
          execute_single(type, payload);
        }
      }
    } else {
      execute_single(command.command_type, command.payload);
    }
    ++processed_;
    CommandResult done;
    done.rows = take_returned_rows();
    return done;
  } catch (const std::exception& e) {
    ++failed_;
    VLOG_ERROR(persistence_queue_log(), "处理持久化命令失败: {}, {} | {}", command.command_type,
               e.what(), command_summary(command.command_type, command.payload));
    // Callers get the SQLite code when the exception carries one and 0 for any other kind of
    // failure.
    const auto* sqlite_error = dynamic_cast<const SqliteError*>(&e);
    return CommandResult{false, e.what(), sqlite_error != nullptr ? sqlite_error->code() : 0};
  } catch (...) {
    // A handler may throw anything; the command must still be finished, or
    // its waiter and every later wait for an idle queue would hang.
    ++failed_;
    VLOG_ERROR(persistence_queue_log(), "处理持久化命令失败: {}, 未知异常 | {}",
               command.command_type, command_summary(command.command_type, command.payload));
    return CommandResult{false, "unknown error", 0};
  }
}

// Repeats the handler only while SQLite reports the database as locked or busy; any other
// exception leaves at once. A handler may therefore be called several times with the same payload.
// An unknown type returns normally, so the command is counted as processed.
void PersistenceQueue::execute_single(const std::string& command_type,
                                      const nlohmann::json& payload) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(command_type);
    // Copied so that the call happens without mu_; otherwise a slow handler or a retry wait would
    // block every push, and a handler that queued a command itself would deadlock.
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    VLOG_WARN(persistence_queue_log(), "未注册的命令类型: {}", command_type);
    return;
  }
  // At least one call is made even if the option is 0 or negative.
  const int attempts = std::max(1, options_.max_attempts);
  for (int attempt = 0;; ++attempt) {
    try {
      handler(payload);
      return;
    } catch (const SqliteError& e) {
      if (!e.is_locked_or_busy()) throw;
      if (attempt + 1 >= attempts) {
        VLOG_ERROR(persistence_queue_log(), "DB 被锁，重试耗尽，放弃命令（将向上抛以便观测）: {}",
                   command_type);
        // Keeps the original SQLite code, so process_command can still pass it to the waiter.
        throw SqliteError(e.code(), fmt::format("persistence retries exhausted for {}: {}",
                                                command_type, e.what()));
      }
      // With the defaults and the formula given in the options, the waits are 0.2, 0.4, 0.8 and
      // 1.6 s, then 3 s five times: nine waits, about 18 s, before the tenth call is the last.
      const double wait =
          backoff::wait_seconds(backoff::Backoff{.first_seconds = options_.retry_base_seconds,
                                                 .longest_seconds = options_.retry_cap_seconds},
                                attempt);
      VLOG_WARN(persistence_queue_log(), "DB 被锁，重试 {}/{} (等待{:.2f}s): {}", attempt + 1,
                attempts, wait, command_type);
      std::this_thread::sleep_for(to_ms(wait));
    }
  }
}

bool PersistenceQueue::wait_until_idle(double timeout_seconds) {
  const std::shared_ptr<CommandChannel> channel = get_queue();
  if (!channel) return true;
  const auto deadline = std::chrono::steady_clock::now() + to_ms(timeout_seconds);
  int empty_readings = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<std::size_t> outstanding = channel->outstanding();
    // A channel that cannot give a number is treated like an empty one. Any reading above 0
    // restarts the count, so success takes about 100 ms at the earliest.
    if (!outstanding || *outstanding == 0) {
      if (++empty_readings >= 3) return true;
    } else {
      empty_readings = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::optional<std::size_t> left = channel->outstanding();
  // -1 in the log stands for a channel that gave no number.
  VLOG_WARN(persistence_queue_log(), "持久化队列 wait_until_idle 超时 ({:.1f}s)，剩余约 {} 条",
            timeout_seconds, left ? static_cast<long long>(*left) : -1LL);
  return false;
}

// The counters are read one after another while the consumer may be running, so they need not add
// up to a single moment.
nlohmann::json PersistenceQueue::get_stats() const {
  std::size_t queue_size = 0;
  {
    std::lock_guard lock(mu_);
    if (local_) {
      queue_size = local_->size();
    } else if (channel_) {
      queue_size = channel_->outstanding().value_or(0);
    }
  }
  return {{"queued", queued_.load()},
          {"processed", processed_.load()},
          {"failed", failed_.load()},
          {"queue_size", queue_size}};
}

void PersistenceQueue::set_spill_file(std::filesystem::path spill_file) {
  std::lock_guard lock(mu_);
  options_.spill_file = std::move(spill_file);
}

std::size_t PersistenceQueue::spill_pending() {
  std::shared_ptr<LocalCommandQueue> local;
  {
    std::lock_guard lock(mu_);
    local = local_;
  }
  if (!local) return 0;
  return spill(local->take_all());
}

// Writes one JSON object per line, the form replay_spill reads back, then answers the waiter of
// every entry, whether or not the file was written. It locks mu_ itself, so callers must not hold
// it.
std::size_t PersistenceQueue::spill(std::vector<LocalCommandQueue::Entry> entries) {
  if (entries.empty()) return 0;
  std::filesystem::path spill_file;
  bool replaying = false;
  {
    std::lock_guard lock(mu_);
    spill_file = options_.spill_file;
    // The file still holds the replay in progress; its unexecuted commands are
    // among `entries`, so the file is written afresh instead of appended to.
    replaying = replay_remaining_ > 0;
    // Zeroed so that a later note_executed cannot delete the file written below. It also makes a
    // second spill during the same stop append to the first.
    replay_remaining_ = 0;
  }
  const CommandResult deferred{false, kDeferred, 0};
  bool written = false;
  if (!spill_file.empty()) {
    try {
      std::filesystem::create_directories(spill_file.parent_path());
      {
        std::ofstream out(spill_file,
                          (replaying ? std::ios::trunc : std::ios::app) | std::ios::binary);
        for (const auto& entry : entries) out << entry.command.to_dict().dump() << '\n';
        out.flush();
        written = static_cast<bool>(out);
      }
      // The spill file is the only copy of these writes: it must reach the
      // disk before the process ends.
      const int fd = ::open(spill_file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (::fsync(fd) != 0) written = false;
        ::close(fd);
      }
    } catch (const std::exception& e) {
      VLOG_ERROR(persistence_queue_log(), "写入持久化溢出文件失败: {}", e.what());
    }
  }
  if (written) {
    VLOG_WARN(persistence_queue_log(),
              "[PersistenceQueue] 关闭时仍有 {} 条命令未执行，已写入 {}，下次启动时重放",
              entries.size(), spill_file.string());
  } else {
    VLOG_ERROR(persistence_queue_log(),
               "[PersistenceQueue] 关闭时仍有 {} 条命令未执行，且无法写入溢出文件，这些写入已丢失",
               entries.size());
  }
  // These commands will not run in this session, so their waiters are released now instead of
  // sitting out their timeouts.
  for (auto& entry : entries) LocalCommandQueue::settle(entry, deferred);
  return written ? entries.size() : 0;
}

// Called by start_consumer with mu_ held, which is why it touches the replay count and the path
// without locking.
std::size_t PersistenceQueue::replay_spill(LocalCommandQueue& local) {
  if (options_.spill_file.empty() || !std::filesystem::exists(options_.spill_file)) return 0;
  std::vector<PersistenceCommand> commands;
  std::size_t unreadable = 0;
  {
    std::ifstream in(options_.spill_file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const nlohmann::json map = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (map.is_discarded() || !map.is_object()) {
        ++unreadable;  // a line cut short by a crash while spilling
        continue;
      }
      commands.push_back(PersistenceCommand::from_dict(map));
    }
  }
  const std::size_t count = commands.size();
  // The file stays until the replayed commands have run (note_executed): a
  // crash before that replays them again rather than losing them.
  replay_remaining_ = count;
  // With nothing to replay, note_executed would never count down to the removal, so a file with no
  // readable command is deleted here.
  if (count == 0) {
    std::error_code ignored;
    std::filesystem::remove(options_.spill_file, ignored);
  }
  // Goes to the front, keeping the commands of the earlier run ahead of those queued since;
  // note_executed relies on this order.
  local.push_front(std::move(commands));
  VLOG_INFO(persistence_queue_log(),
            "[PersistenceQueue] 已从溢出文件重放 {} 条命令（不可读 {} 行）: {}", count, unreadable,
            options_.spill_file.string());
  return count;
}

// Called once for each finished command, failed ones included, so a replayed command that fails
// does not keep the file alive. With 3 replayed commands the count goes 2, 1, 0 and the file is
// removed after the third.
void PersistenceQueue::note_executed() {
  std::lock_guard lock(mu_);
  if (replay_remaining_ == 0) return;
  // Replayed commands sit before everything else, so the first ones executed
  // after a start are exactly them.
  if (--replay_remaining_ > 0) return;
  std::error_code ignored;
  std::filesystem::remove(options_.spill_file, ignored);
}

PersistenceQueue& get_persistence_queue() {
  // Never destroyed: the consumer may still be finishing a command at exit.
  static PersistenceQueue* queue = new PersistenceQueue();
  return *queue;
}

std::shared_ptr<LocalCommandQueue> initialize_persistence_queue() {
  return get_persistence_queue().initialize();
}

void inject_persistence_queue(std::shared_ptr<CommandChannel> channel) {
  get_persistence_queue().inject_queue(std::move(channel));
}

}  // namespace vellumor::persistence
