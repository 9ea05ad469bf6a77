#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if !defined(__linux__)
#include <condition_variable>
#include <mutex>
#endif

namespace vellumor::threads {

// An event that happens once and that any number of threads wait for.
//
// A condition variable costs a waiter two kernel calls per wake on Linux:
// the wait, and the wake of the mutex it takes back (glibc marks that mutex
// contended after every wait). Here a waiter sleeps on the flag word itself,
// and set() enters the kernel only when someone sleeps.
class OnceEvent {
 public:
  OnceEvent() = default;
  OnceEvent(const OnceEvent&) = delete;
  OnceEvent& operator=(const OnceEvent&) = delete;

  // Marks the event and wakes every waiter. What the setting thread wrote
  // before is visible to every thread that then sees the event set. Later
  // calls do nothing.
  void set();
  bool is_set() const;
  // True once the event is set; false when `wait` passes first.
  bool wait_for(std::chrono::milliseconds wait);

 private:
  enum : std::uint32_t { kPending = 0, kPendingWithSleepers = 1, kSet = 2 };
  std::atomic<std::uint32_t> state_{kPending};
#if !defined(__linux__)
  std::mutex mu_;
  std::condition_variable changed_;
#endif
};

}  // namespace vellumor::threads
