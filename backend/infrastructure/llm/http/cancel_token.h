#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace vellumor::llm {

// A stop request for model calls that another thread can raise: an explicit
// stop flag and an optional deadline. The HTTP client checks it while a
// transfer runs, so a blocking call ends within about a second of the request.
// Thread safe.
class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  void request_stop() { stop_.store(true, std::memory_order_relaxed); }
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

  // Calls running past `deadline` end as cancelled.
  void set_deadline(Clock::time_point deadline);
  bool deadline_passed() const;

  // Stop requested or deadline passed.
  bool cancelled() const { return stop_requested() || deadline_passed(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> deadline_ticks_{0};  // 0: no deadline
};

// The token of the calling thread's current work, or null. Model calls on this
// thread observe it.
std::shared_ptr<CancelToken> current_cancel_token();

// Sits out `seconds`, a slice at a time so that a stop of `cancel` (may be
// null) ends the wait: throws RequestCancelled then.
void wait_unless_cancelled(double seconds, const std::shared_ptr<CancelToken>& cancel);

// Makes `token` current on this thread for the scope's life and restores the
// previous one afterwards. Nestable.
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<CancelToken> token);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope();

 private:
  std::shared_ptr<CancelToken> previous_;
};

}  // namespace vellumor::llm
