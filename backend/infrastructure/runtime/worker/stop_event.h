#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vellumor::runtime {

// A flag that, once set, stays set and wakes every waiter. The worker's stop
// event: set by the backend's shutdown frame or by the end of the channel.
class StopEvent {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    changed_.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when set, at once or within `timeout`.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool set_ = false;  // Guarded by mu_.
};

}  // namespace vellumor::runtime
