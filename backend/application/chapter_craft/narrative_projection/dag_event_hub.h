#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/workflow/node_meta.h"

// The queues of the open graph event streams, per novel. Publishing puts an
// event into every queue of the novel without waiting; a full queue (100
// events) is dropped from the list and its stream goes on with state checks
// and heartbeats only. A novel's entry goes with its last stream.
//
// Thread safety: any thread may call any operation (mu_ for the lists, each
// queue its own lock).
namespace vellumor::application::chapter_craft::projection {

class DagEventQueue {
 public:
  static constexpr std::size_t kCapacity = 100;

  // False when the queue is full (the event is not taken).
  bool offer(domain::WorkflowJson event);
  // The next event, waiting at most `wait`; nullopt when none came.
  std::optional<domain::WorkflowJson> take(std::chrono::milliseconds wait);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<domain::WorkflowJson> events_;  // guarded by mu_
};

class DagEventHub {
 public:
  DagEventHub() = default;
  DagEventHub(const DagEventHub&) = delete;
  DagEventHub& operator=(const DagEventHub&) = delete;

  std::shared_ptr<DagEventQueue> subscribe(const std::string& novel_id);
  void unsubscribe(const std::string& novel_id, const std::shared_ptr<DagEventQueue>& queue);
  // Returns the number of queues that took the event.
  std::size_t publish(const std::string& novel_id, const domain::WorkflowJson& event);

  // Novels with at least one open stream, and open streams in all.
  std::size_t active_novels() const;
  std::size_t total_subscribers() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<DagEventQueue>>>
      subscribers_;  // guarded by mu_
};

// Puts `event` into every stream queue of the novel (no component calls it
// yet; kept for node events of graph runs).
std::size_t publish_sse_event(DagEventHub& hub, const std::string& novel_id,
                              const domain::WorkflowJson& event);

}  // namespace vellumor::application::chapter_craft::projection
