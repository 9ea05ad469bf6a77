#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/queue/command_channel.h"
#include "infrastructure/persistence/queue/local_command_queue.h"

namespace vellumor::persistence {

// The writer's transaction around several commands (group commit): the
// consumer takes every command waiting behind the first one that the group
// accepts, runs each as a member that succeeds or fails on its own, commits
// them together, and only then answers their waiters. Answered writes are as
// durable as when each had its own commit; fewer commits let the writer keep
// up with many savers.
class WriteGroup {
 public:
  virtual ~WriteGroup() = default;
  // Whether the command may share the group's transaction.
  virtual bool accepts(const PersistenceCommand& command) const = 0;
  virtual void begin() = 0;
  virtual void begin_member() = 0;
  virtual void end_member(bool keep) = 0;
  // Throws when the group did not reach the file; nothing of it is kept then.
  virtual void commit() = 0;
  virtual void abandon() noexcept = 0;
};

struct PersistenceQueueOptions {
  int max_attempts = 10;            // handler calls per command while the database is locked
  double retry_base_seconds = 0.2;  // wait after failed attempt n: min(base * 2^n, cap)
  double retry_cap_seconds = 3.0;   // longest single wait between attempts
  double poll_seconds = 0.5;  // consumer's longest wait for a command (a stop wakes it at once)
  double drain_budget_seconds = 3.0;  // time the consumer keeps executing after a stop
  double join_timeout_seconds = 5.0;  // stop_consumer's longest wait for the consumer thread
  std::size_t max_group_size = 256;   // commands per group commit
  // Where commands still queued after the drain are written at stop, and read
  // back at the next start_consumer. Empty: no spill file.
  std::filesystem::path spill_file;
};

// The persistence queue of one process: the channel its commands go to, and in
// the HTTP process the consumer thread that executes them one at a time, in
// arrival order, through the handler registered for each command type. The
// consumer registers itself as the database writer.
//
// Thread safety: every operation may be called from any thread. Handlers run
// on the consumer thread only.
class PersistenceQueue {
 public:
  // Executes one command's payload; fails by throwing.
  using Handler = std::function<void(const nlohmann::json& payload)>;

  explicit PersistenceQueue(PersistenceQueueOptions options = {});
  PersistenceQueue(const PersistenceQueue&) = delete;
  PersistenceQueue& operator=(const PersistenceQueue&) = delete;
  // Stops the consumer and waits for its thread.
  ~PersistenceQueue();

  // HTTP process: creates the local queue on first call and answers it.
  std::shared_ptr<LocalCommandQueue> initialize();
  // The installed channel, or null before initialize() / inject_queue().
  std::shared_ptr<CommandChannel> get_queue() const;
  // Worker process: installs the channel to the HTTP process.
  void inject_queue(std::shared_ptr<CommandChannel> channel);

  // Lets the consumer commit queued commands in groups; null (the default)
  // runs every command on its own.
  void set_write_group(std::shared_ptr<WriteGroup> group);

  // Sets the handler of a type, replacing an earlier one.
  void register_handler(std::string command_type, Handler handler);
  // Names of the registered types, sorted.
  std::vector<std::string> registered_types() const;

  // Queues one command without waiting. False (with a log line) when no
  // channel is installed or the channel refused it.
  bool push(std::string_view command_type, nlohmann::json payload);
  // One "batch" command whose sub-commands run in order. Empty: true, nothing queued.
  bool push_batch(const std::vector<std::pair<std::string, nlohmann::json>>& commands);
  // Queues one command and waits until the writer has finished it. Answers the
  // writer's outcome; not ok when there is no channel or `timeout` passes (the
  // command may still run later). `on_queued` runs once the command is queued,
  // before the wait.
  CommandResult push_and_wait(std::string_view command_type, nlohmann::json payload,
                              std::chrono::milliseconds timeout,
                              const std::function<void()>& on_queued = {});
  // Waits until the writer has finished every command queued before the call
  // and answers what push_and_wait() of an empty "execute_sql_txn_batch"
  // would: ok once they are committed, not ok when the writer stopped first,
  // cannot be reached or `timeout` passes. In the HTTP process it waits for
  // the last command queued instead of queuing one more; a failed last
  // command (its own fault, not the writer's) is followed by the empty batch.
  CommandResult await_queued(std::chrono::milliseconds timeout);

  bool is_consumer_running() const;
  // Starts the consumer thread unless one is running; first puts the commands
  // of the spill file (if any) before everything queued.
  void start_consumer();
  // Stops the consumer: it executes what is queued for at most the drain
  // budget, then the rest goes to the spill file. Clears the writer registration.
  void stop_consumer();

  // True once nothing is queued or being executed on 3 readings in a row
  // (50 ms apart); false after `timeout_seconds`.
  bool wait_until_idle(double timeout_seconds = 5.0);

  // `queued`, `processed`, `failed`, `queue_size`.
  nlohmann::json get_stats() const;

  void set_spill_file(std::filesystem::path spill_file);
  // Moves every queued command to the spill file and answers how many. Called
  // at stop; the shutdown sequence may call it again after late pushes.
  std::size_t spill_pending();

 private:
  void consumer_loop();
  // Executes the entries, as one group of `group` (the one they were gathered
  // for; null: none) when there are several, and answers their outcomes in
  // order; finishing them is the caller's.
  std::vector<CommandResult> run_entries(WriteGroup* group,
                                         std::vector<LocalCommandQueue::Entry>& entries);
  void run_alone(LocalCommandQueue& local, LocalCommandQueue::Entry& entry);
  bool run_group(WriteGroup& group, std::vector<LocalCommandQueue::Entry>& entries,
                 std::vector<CommandResult>& results);
  void drain(LocalCommandQueue& local);
  std::size_t replay_spill(LocalCommandQueue& local);
  // Counts one executed command against the replayed ones; removes the spill
  // file once the last of them has run.
  void note_executed();
  std::size_t spill(std::vector<LocalCommandQueue::Entry> entries);
  CommandResult process_command(const PersistenceCommand& command);
  void execute_single(const std::string& command_type, const nlohmann::json& payload);

  // Immutable after construction (except spill_file, guarded by mu_).
  PersistenceQueueOptions options_;

  mutable std::mutex mu_;
  std::shared_ptr<LocalCommandQueue> local_;              // Guarded by mu_.
  std::shared_ptr<CommandChannel> channel_;               // Guarded by mu_.
  std::map<std::string, Handler, std::less<>> handlers_;  // Guarded by mu_.
  std::shared_ptr<WriteGroup> write_group_;               // Guarded by mu_.
  std::thread consumer_;                                  // Guarded by mu_.
  std::condition_variable consumer_done_;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{false};
  std::atomic<long long> queued_{0};
  std::atomic<long long> processed_{0};
  std::atomic<long long> failed_{0};
  // Replayed commands not yet executed. While above 0 the spill file still
  // holds them, so a crash during the replay loses nothing. Guarded by mu_.
  std::size_t replay_remaining_ = 0;
};

// How many commands the calling thread has queued (waiting or not) since it
// started: a request that queued writes can wait for them before answering.
std::uint64_t commands_queued_by_this_thread();

// The process's queue, created empty on first use; never destroyed.
PersistenceQueue& get_persistence_queue();
// HTTP process: initialize() of the process's queue.
std::shared_ptr<LocalCommandQueue> initialize_persistence_queue();
// Worker process: installs the channel handed over by the HTTP process.
void inject_persistence_queue(std::shared_ptr<CommandChannel> channel);

// A short description of a command for logs: the statement text for SQL
// commands (never the parameters, which may hold secrets), the novel and
// chapter for typed commands.
std::string command_summary(std::string_view command_type, const nlohmann::json& payload);

}  // namespace vellumor::persistence
