#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/workflow/run_records.h"

// Keeps only the latest event per node (per event type for events without a
// node) and hands the batch on every interval from its own thread.
//
// Thread safety: push and flush from any thread (mu_); start and stop from
// the owner's thread. The callback runs on the flush thread outside the lock.
namespace vellumor::application::chapter_craft::dag {

class NodeEventAggregator {
 public:
  using FlushCallback = std::function<void(const std::vector<domain::NodeEvent>&)>;

  explicit NodeEventAggregator(double interval_seconds = 0.5)
      : interval_seconds_(interval_seconds) {}
  ~NodeEventAggregator();
  NodeEventAggregator(const NodeEventAggregator&) = delete;
  NodeEventAggregator& operator=(const NodeEventAggregator&) = delete;

  void set_flush_callback(FlushCallback callback);
  void push(domain::NodeEvent event);
  // The buffered events in the order their keys were first pushed; empties
  // the buffer.
  std::vector<domain::NodeEvent> flush();
  void start();
  // Wakes the flush thread at once, joins it, then hands the remainder on.
  // Also serves an aggregator that was never started.
  void stop();

 private:
  void loop();
  void deliver(const std::vector<domain::NodeEvent>& batch);

  const double interval_seconds_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::string> order_;         // guarded by mu_
  std::vector<domain::NodeEvent> events_;  // guarded by mu_, parallel to order_
  FlushCallback callback_;                 // guarded by mu_
  bool running_ = false;                   // guarded by mu_
  std::thread thread_;
};

}  // namespace vellumor::application::chapter_craft::dag
