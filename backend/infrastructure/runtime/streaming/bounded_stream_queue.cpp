/*
 * Implements a bounded message deque in which each call holds the one mutex from start to end, so
 * no caller sees a half-done eviction or removal. put reports a full queue through its result
 * instead of blocking, and take_matching filters only a window at the old end.
 */
#include "infrastructure/runtime/streaming/bounded_stream_queue.h"

#include <algorithm>

namespace vellumor::runtime {

BoundedStreamQueue::PutResult BoundedStreamQueue::put(Json message, std::size_t evict_when_full) {
  std::lock_guard lock(mu_);
  PutResult result;
  if (messages_.size() >= capacity_) {
    const std::size_t evict = std::min(evict_when_full, messages_.size());
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(evict));
    result.evicted = evict;
    // Nothing was evicted, so the new message is dropped. A queue of capacity 0 ends here on every
    // put.
    if (messages_.size() >= capacity_) return result;
  }
  messages_.push_back(std::move(message));
  result.queued = true;
  return result;
}

std::vector<Json> BoundedStreamQueue::take_matching(
    std::size_t examined, const std::function<bool(const Json&)>& select) {
  std::lock_guard lock(mu_);
  const auto window_end =
      messages_.begin() + static_cast<std::ptrdiff_t>(std::min(examined, messages_.size()));
  // Kept messages move to the front of the window, taken ones behind them;
  // both keep their order.
  const auto taken_begin = std::stable_partition(
      messages_.begin(), window_end, [&](const Json& message) { return !select(message); });
  std::vector<Json> taken(std::make_move_iterator(taken_begin),
                          std::make_move_iterator(window_end));
  messages_.erase(taken_begin, window_end);
  return taken;
}

std::optional<Json> BoundedStreamQueue::peek_oldest() const {
  std::lock_guard lock(mu_);
  if (messages_.empty()) return std::nullopt;
  return messages_.front();
}

std::size_t BoundedStreamQueue::size() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

}  // namespace vellumor::runtime
