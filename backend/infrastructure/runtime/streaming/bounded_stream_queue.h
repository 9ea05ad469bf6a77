#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::runtime {

// The stream queue of the backend process: first in, first out, at most
// `capacity` messages. Every operation is one step under the queue's lock and
// never waits for room or for messages.
class BoundedStreamQueue {
 public:
  struct PutResult {
    bool queued = false;
    std::size_t evicted = 0;  // oldest messages discarded to make room
  };

  explicit BoundedStreamQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedStreamQueue(const BoundedStreamQueue&) = delete;
  BoundedStreamQueue& operator=(const BoundedStreamQueue&) = delete;

  // Appends `message`; when the queue is full, first discards up to
  // `evict_when_full` of the oldest messages (0: the new message is dropped).
  PutResult put(Json message, std::size_t evict_when_full = 0);

  // Looks at the oldest `examined` messages and removes those `select`
  // accepts, in queue order; the rest keep their places.
  std::vector<Json> take_matching(std::size_t examined,
                                  const std::function<bool(const Json&)>& select);

  // A copy of the oldest message; the queue is left as it was.
  std::optional<Json> peek_oldest() const;

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Json> messages_;  // Guarded by mu_.
};

}  // namespace vellumor::runtime
