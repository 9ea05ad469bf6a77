#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {

class PersistenceQueue;
class PersistentQueueV2;
class SQLiteConnectionPool;

// One push interface over the durable queue, or, when that cannot be opened,
// the process's in-memory queue. A caller registers its handlers and starts
// the consumer through the adapter: the durable queue executes nothing before.
//
// Thread safety: every operation from any thread.
class PersistenceQueueAdapter {
 public:
  using Handler = std::function<void(const nlohmann::json& payload)>;
  using PoolSource = std::function<std::shared_ptr<SQLiteConnectionPool>()>;

  // Builds a durable queue over the pool that `pool_source` gives; on any
  // failure uses `fallback`. Throws "无法初始化持久化队列" when both fail.
  PersistenceQueueAdapter(const PoolSource& pool_source,
                          const std::function<PersistenceQueue&()>& fallback);

  // The durable row id (as a number) or the in-memory queue's answer; false
  // (logged) on failure. Priority and budget apply to the durable queue only.
  nlohmann::json push(std::string_view command_type, const nlohmann::json& payload,
                      std::optional<int> priority = std::nullopt,
                      std::optional<int> max_retries = std::nullopt);
  void register_handler(std::string command_type, Handler handler);
  void start_consumer();
  void stop_consumer();
  nlohmann::json get_stats();
  bool is_v2() const { return durable_ != nullptr; }

 private:
  std::shared_ptr<PersistentQueueV2> durable_;  // null: the in-memory queue
  PersistenceQueue* memory_ = nullptr;
};

// The process's adapter over the process's connection pool, built on first use.
PersistenceQueueAdapter& get_persistence_queue_adapter();

}  // namespace vellumor::persistence
