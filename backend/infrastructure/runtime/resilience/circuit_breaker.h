#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vellumor::runtime {

enum class BreakerState { kClosed, kOpen, kHalfOpen };
// "closed", "open", "half_open".
std::string_view to_text(BreakerState state);

struct CircuitBreakerOptions {
  int failure_threshold = 5;    // consecutive failures that open the breaker
  double reset_timeout = 120;   // seconds open before a trial is allowed
  int half_open_max_calls = 1;  // trial successes that close it again
};

// Counts consecutive failures across all novels of the worker and, past a
// threshold, opens for a while so a poll loop can pause instead of hammering
// a failing service; then lets trial steps through (half-open) and closes on
// success.
//
// Thread safety: any thread; state changes take mu_.
class CircuitBreaker {
 public:
  using Options = CircuitBreakerOptions;
  // Seconds since the epoch.
  using Clock = std::function<double()>;

  explicit CircuitBreaker(Options options = {}, Clock clock = nullptr);

  // Open and still pausing. After the pause the first call moves to half-open
  // and answers false.
  bool is_open();
  // max(0, reset_timeout - seconds since the last failure).
  double wait_seconds();
  void record_success();
  void record_failure();
  std::string state();

 private:
  // Immutable after construction.
  const Options options_;
  const Clock clock_;

  std::mutex mu_;
  BreakerState state_ = BreakerState::kClosed;  // Guarded by mu_.
  int failure_count_ = 0;                       // Guarded by mu_.
  int success_count_ = 0;                       // Guarded by mu_.
  double last_failure_time_ = 0;                // Guarded by mu_.
};

}  // namespace vellumor::runtime
