#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {

class SQLiteConnectionPool;

// The command types the durable queue accepts: those of the in-memory queue
// except the raw-SQL kinds and chapter deletion, so no stored row ever
// carries statement text.
bool is_durable_command_type(std::string_view command_type);

// One row of the durable queue.
struct DurableCommand {
  std::string command_type;
  nlohmann::json payload = nlohmann::json::object();
  int priority = 0;
  int max_retries = 3;
  long long command_id = 0;
  std::string status = "pending";
  int retry_count = 0;
  std::string created_at;
  std::optional<std::string> error_message;

  nlohmann::ordered_json to_dict() const;
  // `payload` may be JSON text or a map.
  static DurableCommand from_row(const nlohmann::json& row);
};

struct PersistentQueueV2Options {
  double poll_seconds = 0.5;  // an idle consumer's wait between claims
  // The current time; the tests move it to age rows. Row stamps written by the
  // table's trigger use the database's own clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A command queue kept as rows of the `persistence_queue` table, so a command
// survives a crash of its pusher: priorities, a retry budget per command,
// re-claiming of rows left "processing" too long, clean-up of old rows. Its
// writes go straight through the pool's connections, not to the single writer.
//
// Thread safety: every operation from any thread (and any process opening the
// database); a claim is one immediate transaction, so two consumers never
// claim the same row. Handlers run on the consumer thread only.
class PersistentQueueV2 {
 public:
  static constexpr int BATCH_SIZE = 10;
  static constexpr int ZOMBIE_TIMEOUT_MINUTES = 5;
  static constexpr long long QUEUE_BLOAT_WARNING = 5000;
  static constexpr int kCleanupAfterDays = 7;

  using Handler = std::function<void(const nlohmann::json& payload)>;

  // Configures the connections, checks that the schema script made the table
  // (throws when it is missing) and returns stale "processing" rows to
  // "pending" while their budget lasts.
  explicit PersistentQueueV2(std::shared_ptr<SQLiteConnectionPool> pool,
                             PersistentQueueV2Options options = {});
  PersistentQueueV2(const PersistentQueueV2&) = delete;
  PersistentQueueV2& operator=(const PersistentQueueV2&) = delete;
  ~PersistentQueueV2();

  // The new row's id. Throws (logged) on failure or an unknown command type.
  long long push(std::string_view command_type, const nlohmann::json& payload, int priority = 0,
                 int max_retries = 3);
  std::vector<long long> push_batch(
      const std::vector<std::pair<std::string, nlohmann::json>>& commands);
  // Claims up to `batch_size` rows; empty on failure (logged).
  std::vector<DurableCommand> pop(int batch_size = BATCH_SIZE,
                                  int zombie_timeout_minutes = ZOMBIE_TIMEOUT_MINUTES);
  void ack(long long command_id);
  // Back to "pending" while the retry budget lasts and `retry`; else "failed".
  void nack(long long command_id, std::string_view error, bool retry = true);

  void register_handler(std::string command_type, Handler handler);
  void start_consumer();
  // Waits at most 5 s for the consumer thread.
  void stop_consumer();
  bool is_consumer_running() const;

  // Runs one claimed command through its handler and acks or nacks it.
  void process(const DurableCommand& command);
  // Deletes finished rows older than 7 days; warns above 5000 rows.
  void cleanup();
  // `queue_stats`, `consumer_stats`, `consumer_running`, `wal_mode`, `zombie_timeout_minutes`.
  nlohmann::ordered_json get_stats();

 private:
  void consumer_loop();
  std::string now_text(std::chrono::seconds ago = std::chrono::seconds(0)) const;
  std::string zombie_cutoff(int minutes) const;

  // Immutable after construction.
  const std::shared_ptr<SQLiteConnectionPool> pool_;
  const PersistentQueueV2Options options_;

  mutable std::mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;  // Guarded by mu_.
  std::thread consumer_;                                  // Guarded by mu_.
  std::condition_variable wake_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<long long> queued_{0};
  std::atomic<long long> processed_{0};
  std::atomic<long long> failed_{0};
  std::atomic<long long> retried_{0};
  std::atomic<long long> zombie_recovered_{0};
};

// Creates the process's durable queue over `pool` (replacing an earlier one).
std::shared_ptr<PersistentQueueV2> initialize_persistent_queue_v2(
    std::shared_ptr<SQLiteConnectionPool> pool);
// The process's durable queue. Throws std::logic_error before initialisation.
std::shared_ptr<PersistentQueueV2> get_persistent_queue_v2();

}  // namespace vellumor::persistence
