#include "common/threads/once_event.h"

#include <climits>
#include <ctime>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vellumor::threads {

#if defined(__linux__)

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps while the word still holds `expected`, at most `left`; wakes early
// on set(), a signal or a spurious wake, which the caller's loop sorts out.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, Clock::duration left) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec relative{
      static_cast<time_t>(seconds.count()),
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          &relative, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

}  // namespace

void OnceEvent::set() {
  if (state_.exchange(kSet, std::memory_order_acq_rel) == kPendingWithSleepers)
    futex_wake_all(state_);
}

bool OnceEvent::wait_for(std::chrono::milliseconds wait) {
  std::uint32_t state = state_.load(std::memory_order_acquire);
  if (state == kSet) return true;
  const auto deadline = Clock::now() + wait;
  while (state != kSet) {
    // Tell set() that someone sleeps before sleeping, so its wake is not missed.
    if (state == kPending &&
        !state_.compare_exchange_weak(state, kPendingWithSleepers, std::memory_order_acquire)) {
      continue;  // `state` now holds what the word held
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    futex_wait(state_, kPendingWithSleepers, left);
    state = state_.load(std::memory_order_acquire);
  }
  return true;
}

#else

void OnceEvent::set() {
  {
    std::lock_guard lock(mu_);
    state_.store(kSet, std::memory_order_release);
  }
  changed_.notify_all();
}

bool OnceEvent::wait_for(std::chrono::milliseconds wait) {
  if (is_set()) return true;
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, wait, [this] { return is_set(); });
}

#endif

bool OnceEvent::is_set() const { return state_.load(std::memory_order_acquire) == kSet; }

}  // namespace vellumor::threads
