/*
 * Coalesces node events so that a burst for one node reaches the callback as a single, latest
 * event. push overwrites or appends in the buffer, and the background loop drains it through flush
 * and hands the batch to deliver. The state shared between threads sits behind mu_, which is
 * released while the callback runs. Set the callback before start, because a batch drained while
 * none is set is dropped.
 */
#include "application/chapter_craft/dag/runtime/node_event_aggregator.h"

#include <chrono>

#include "common/text/whole_message.h"
#include "common/threads/background_thread.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

const auto& aggregator_log() {
  static const auto log = logging::get_logger("application.engine.dag.runtime.aggregator");
  return log;
}

}  // namespace

NodeEventAggregator::~NodeEventAggregator() {
  bool joinable = false;
  {
    std::lock_guard lock(mu_);
    joinable = thread_.joinable();
  }
  if (joinable) stop();
}

void NodeEventAggregator::set_flush_callback(FlushCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

void NodeEventAggregator::push(domain::NodeEvent event) {
  const std::string key = event.node_id.empty() ? event.type : event.node_id;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (order_[i] == key) {
      // The newer event takes the old slot: pushing A1, B1, A2 leaves A2, B1.
      events_[i] = std::move(event);
      return;
    }
  }
  order_.push_back(key);
  events_.push_back(std::move(event));
}

std::vector<domain::NodeEvent> NodeEventAggregator::flush() {
  std::lock_guard lock(mu_);
  // Both vectors are emptied under one lock, since push relies on equal indexes in them.
  order_.clear();
  return std::exchange(events_, {});
}

void NodeEventAggregator::start() {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  thread_ = threads::start_background_thread([this] { loop(); });
  VLOG_INFO(aggregator_log(), "NodeEventAggregator 启动，刷新间隔 {}s", interval_seconds_);
}

void NodeEventAggregator::loop() {
  std::unique_lock lock(mu_);
  while (running_) {
    wake_.wait_for(lock, std::chrono::duration<double>(interval_seconds_),
                   [this] { return !running_; });
    if (!running_) break;
    // flush and deliver lock mu_ themselves, and std::mutex is not recursive.
    lock.unlock();
    deliver(flush());
    lock.lock();
  }
}

void NodeEventAggregator::deliver(const std::vector<domain::NodeEvent>& batch) {
  FlushCallback callback;
  {
    std::lock_guard lock(mu_);
    // Calling a copy outside the lock lets the callback use push without deadlock.
    callback = callback_;
  }
  if (batch.empty() || !callback) return;
  try {
    callback(batch);
  } catch (const std::exception& failure) {
    VLOG_ERROR(aggregator_log(), "事件刷新回调异常: {}", text::error_text(failure));
  }
}

void NodeEventAggregator::stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  wake_.notify_all();
  // The loop wakes at once, so the join is short (well within 2 s).
  if (thread_.joinable()) thread_.join();
  // The loop exits without flushing, so events buffered since the last interval go out here.
  deliver(flush());
}

}  // namespace vellumor::application::chapter_craft::dag
