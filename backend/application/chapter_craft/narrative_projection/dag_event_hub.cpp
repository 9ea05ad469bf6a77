/*
 * Fans events out from publishers to per-novel stream queues. A stream subscribes for a shared
 * queue and drains it with timed takes, while publish copies each event into the queues listed
 * under that novel. Publishing takes the hub lock first and then each queue's lock; queue code
 * never reaches back for the hub lock, so the two cannot deadlock.
 */
#include "application/chapter_craft/narrative_projection/dag_event_hub.h"

#include <algorithm>

namespace vellumor::application::chapter_craft::projection {

bool DagEventQueue::offer(domain::WorkflowJson event) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= kCapacity) return false;
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken reader does not immediately block on mu_.
  ready_.notify_one();
  return true;
}

std::optional<domain::WorkflowJson> DagEventQueue::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups and returns at once when an event is already queued.
  if (!ready_.wait_for(lock, wait, [this] { return !events_.empty(); })) return std::nullopt;
  domain::WorkflowJson event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::size_t DagEventQueue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::shared_ptr<DagEventQueue> DagEventHub::subscribe(const std::string& novel_id) {
  auto queue = std::make_shared<DagEventQueue>();
  std::lock_guard lock(mu_);
  subscribers_[novel_id].push_back(queue);
  return queue;
}

void DagEventHub::unsubscribe(const std::string& novel_id,
                              const std::shared_ptr<DagEventQueue>& queue) {
  std::lock_guard lock(mu_);
  const auto found = subscribers_.find(novel_id);
  if (found == subscribers_.end()) return;
  auto& queues = found->second;
  // Removing a queue that publish already dropped changes nothing, so a stream may still
  // unsubscribe afterwards.
  queues.erase(std::remove(queues.begin(), queues.end(), queue), queues.end());
  if (queues.empty()) subscribers_.erase(found);
}

std::size_t DagEventHub::publish(const std::string& novel_id, const domain::WorkflowJson& event) {
  std::lock_guard lock(mu_);
  const auto found = subscribers_.find(novel_id);
  if (found == subscribers_.end()) return 0;
  std::size_t taken = 0;
  auto& queues = found->second;
  for (auto queue = queues.begin(); queue != queues.end();) {
    if ((*queue)->offer(event)) {
      ++taken;
      ++queue;
    } else {
      // Only the hub's reference goes: the reader still holds its shared_ptr and can drain the 100
      // events left in the queue.
      queue = queues.erase(queue);
    }
  }
  if (queues.empty()) subscribers_.erase(found);
  return taken;
}

std::size_t DagEventHub::active_novels() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

std::size_t DagEventHub::total_subscribers() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (const auto& [novel_id, queues] : subscribers_) total += queues.size();
  return total;
}

std::size_t publish_sse_event(DagEventHub& hub, const std::string& novel_id,
                              const domain::WorkflowJson& event) {
  return hub.publish(novel_id, event);
}

}  // namespace vellumor::application::chapter_craft::projection
