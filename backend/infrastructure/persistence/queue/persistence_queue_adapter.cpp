/*
 * Puts one queue interface in front of two backends and settles on one of them when the adapter is
 * constructed. The durable SQLite queue is tried first and the in-memory queue takes over if that
 * throws. From then on a non-null durable_ decides where a call goes, and nothing switches
 * backends later.
 */
#include "infrastructure/persistence/queue/persistence_queue_adapter.h"

#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/queue/persistent_queue_v2.h"

namespace vellumor::persistence {

namespace {

auto persistence_queue_adapter_log() {
  static auto log = logging::get_logger("infrastructure.persistence.queue_adapter");
  return log;
}

}  // namespace

// A missing queue table makes the PersistentQueueV2 constructor throw, which leads to the
// fallback; a failed WAL setup is only logged there and does not.
PersistenceQueueAdapter::PersistenceQueueAdapter(
    const PoolSource& pool_source, const std::function<PersistenceQueue&()>& fallback) {
  try {
    durable_ = std::make_shared<PersistentQueueV2>(pool_source());
    VLOG_INFO(persistence_queue_adapter_log(), "使用持久化队列 V2 (SQLite)");
    return;
  } catch (const std::exception& e) {
    VLOG_WARN(persistence_queue_adapter_log(), "初始化持久化队列 V2 失败，降级到 V1: {}", e.what());
  }
  try {
    // Borrowed, not owned: the fallback's queue must outlive the adapter.
    memory_ = &fallback();
    VLOG_INFO(persistence_queue_adapter_log(), "使用持久化队列 V1 (内存)");
  } catch (const std::exception& e2) {
    VLOG_ERROR(persistence_queue_adapter_log(), "初始化持久化队列失败: {}", e2.what());
    throw std::runtime_error("无法初始化持久化队列");
  }
}

nlohmann::json PersistenceQueueAdapter::push(std::string_view command_type,
                                             const nlohmann::json& payload,
                                             std::optional<int> priority,
                                             std::optional<int> max_retries) {
  // The durable push throws, for instance on a command type it does not accept. Here that becomes
  // false, so callers must check the result instead of catching.
  try {
    if (durable_)
      return durable_->push(command_type, payload, priority.value_or(0), max_retries.value_or(3));
    return memory_->push(command_type, payload);
  } catch (const std::exception& e) {
    VLOG_ERROR(persistence_queue_adapter_log(), "推入命令失败: {}, {}", command_type, e.what());
    return false;
  }
}

void PersistenceQueueAdapter::register_handler(std::string command_type, Handler handler) {
  if (durable_) {
    durable_->register_handler(std::move(command_type), std::move(handler));
  } else {
    memory_->register_handler(std::move(command_type), std::move(handler));
  }
}

void PersistenceQueueAdapter::start_consumer() {
  if (durable_) {
    durable_->start_consumer();
  } else {
    memory_->start_consumer();
  }
}

void PersistenceQueueAdapter::stop_consumer() {
  if (durable_) {
    durable_->stop_consumer();
  } else {
    memory_->stop_consumer();
  }
}

nlohmann::json PersistenceQueueAdapter::get_stats() {
  // The conversion gives both branches one type; plain json sorts its keys, so the durable queue's
  // key order is lost.
  return durable_ ? nlohmann::json(durable_->get_stats()) : memory_->get_stats();
}

PersistenceQueueAdapter& get_persistence_queue_adapter() {
  // If construction throws, the static stays uninitialised and the next call tries again.
  static PersistenceQueueAdapter adapter(
      [] {
        // Not the process's shared pool by reference: the durable queue keeps
        // its pool alive, so it gets its own pool of the default 5 connections
        // on the same database file.
        auto& shared = get_connection_pool();
        return get_connection_pool(shared.db_path(), SQLiteConnectionPool::kDefaultPoolSize, false);
      },
      []() -> PersistenceQueue& { return get_persistence_queue(); });
  return adapter;
}

}  // namespace vellumor::persistence
