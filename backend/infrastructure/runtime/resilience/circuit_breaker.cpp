/*
 * Tracks service failures as a three-state machine that callers drive: they ask is_open before a
 * step and report the result through record_success or record_failure. No timer runs, so the
 * change from open to half-open happens inside is_open itself. The state, both counters and the
 * last failure time change together under one mutex.
 */
#include "infrastructure/runtime/resilience/circuit_breaker.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

namespace {

auto circuit_breaker_log() {
  static auto log = logging::get_logger("infrastructure.runtime.circuit_breaker");
  return log;
}

}  // namespace

std::string_view to_text(BreakerState state) {
  switch (state) {
    case BreakerState::kClosed:
      return "closed";
    case BreakerState::kOpen:
      return "open";
    case BreakerState::kHalfOpen:
      return "half_open";
  }
  return "closed";
}

CircuitBreaker::CircuitBreaker(Options options, Clock clock)
    : options_(options),
      clock_(clock ? std::move(clock) : Clock([] { return timestamps::epoch_seconds(); })) {}

bool CircuitBreaker::is_open() {
  std::lock_guard lock(mu_);
  if (state_ != BreakerState::kOpen) return false;
  // Strictly greater: with a timeout of 120, exactly 120 seconds after the last failure still
  // counts as open.
  if (clock_() - last_failure_time_ > options_.reset_timeout) {
    state_ = BreakerState::kHalfOpen;
    // Successes of an earlier trial round must not count towards this one.
    success_count_ = 0;
    VLOG_INFO(circuit_breaker_log(), "[CircuitBreaker] → HALF_OPEN，开始试探");
    return false;
  }
  return true;
}

// Does not look at the state, so the result is meaningful after is_open has answered true. A
// failure 30 seconds ago with a timeout of 120 gives 90.
double CircuitBreaker::wait_seconds() {
  std::lock_guard lock(mu_);
  return std::max(0.0, options_.reset_timeout - (clock_() - last_failure_time_));
}

// A success reported while open changes nothing; closing goes through half-open.
void CircuitBreaker::record_success() {
  std::lock_guard lock(mu_);
  if (state_ == BreakerState::kHalfOpen) {
    if (++success_count_ >= options_.half_open_max_calls) {
      state_ = BreakerState::kClosed;
      failure_count_ = 0;
      VLOG_INFO(circuit_breaker_log(), "[CircuitBreaker] → CLOSED，恢复正常");
    }
  } else if (state_ == BreakerState::kClosed) {
    // Keeps the count consecutive: four failures, a success and four more do not reach a threshold
    // of 5.
    failure_count_ = 0;
  }
}

void CircuitBreaker::record_failure() {
  std::lock_guard lock(mu_);
  ++failure_count_;
  // Every failure restarts the pause, including one reported while already open.
  last_failure_time_ = clock_();
  // One failed trial reopens the breaker, whatever the threshold.
  if (state_ == BreakerState::kHalfOpen) {
    state_ = BreakerState::kOpen;
    VLOG_WARN(circuit_breaker_log(), "[CircuitBreaker] 试探失败 → OPEN");
  } else if (failure_count_ >= options_.failure_threshold) {
    state_ = BreakerState::kOpen;
    VLOG_WARN(circuit_breaker_log(), "[CircuitBreaker] 连续失败 {} 次 → OPEN，暂停 {}s",
              failure_count_, fmt::format("{:.0f}", options_.reset_timeout));
  }
}

std::string CircuitBreaker::state() {
  std::lock_guard lock(mu_);
  return std::string(to_text(state_));
}

}  // namespace vellumor::runtime
