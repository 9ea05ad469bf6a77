#include "common/memory/large_buffers.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vellumor::memory {

namespace {

// Two cover a writer answering a long book again and again (one buffer in
// use, one being sent) without holding more than a few of its records.
constexpr std::size_t kMaxKept = 2;
// An answer beyond this (an export of a whole shelf) is rare enough to map
// afresh; keeping it would hold its memory for nothing.
constexpr std::size_t kMaxKeptCapacity = 64 * 1024 * 1024;

struct Kept {
  std::mutex mu;
  std::vector<std::string> buffers;  // guarded by mu
  bool taken = false;                // guarded by mu: since the last release round
};

Kept& kept() {
  static auto* pool = new Kept();  // answers may still be sent during static destruction
  return *pool;
}

}  // namespace

std::string take_large_buffer(std::size_t size) {
  std::string buffer;
  if (size >= kLargeBufferMin) {
    Kept& pool = kept();
    std::lock_guard lock(pool.mu);
    pool.taken = true;
    auto best = pool.buffers.end();
    for (auto it = pool.buffers.begin(); it != pool.buffers.end(); ++it) {
      if (it->capacity() >= size &&
          (best == pool.buffers.end() || it->capacity() < best->capacity()))
        best = it;
    }
    if (best != pool.buffers.end()) {
      buffer = std::move(*best);
      pool.buffers.erase(best);
      return buffer;
    }
    // Room to grow: a book's next record is a little larger than its last,
    // and pages of the room never written are never taken.
    size += size / 8;
  }
  buffer.reserve(size);
  return buffer;
}

void give_back_large_buffer(std::string&& buffer) {
  std::string taken = std::move(buffer);
  if (taken.capacity() < kLargeBufferMin || taken.capacity() > kMaxKeptCapacity) return;
  taken.clear();
  Kept& pool = kept();
  std::string dropped;  // freed outside the lock
  std::lock_guard lock(pool.mu);
  if (pool.buffers.size() >= kMaxKept) {
    // The smallest of them all goes: a larger buffer serves more answers.
    auto smallest = std::min_element(
        pool.buffers.begin(), pool.buffers.end(),
        [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() >= taken.capacity()) return;
    dropped = std::move(*smallest);
    *smallest = std::move(taken);
    return;
  }
  pool.buffers.push_back(std::move(taken));
}

void release_unused_large_buffers() {
  std::vector<std::string> dropped;  // freed outside the lock
  Kept& pool = kept();
  std::lock_guard lock(pool.mu);
  if (!pool.taken) dropped.swap(pool.buffers);
  pool.taken = false;
}

std::size_t kept_large_buffer_bytes() {
  Kept& pool = kept();
  std::lock_guard lock(pool.mu);
  std::size_t bytes = 0;
  for (const auto& buffer : pool.buffers) bytes += buffer.capacity();
  return bytes;
}

}  // namespace vellumor::memory
