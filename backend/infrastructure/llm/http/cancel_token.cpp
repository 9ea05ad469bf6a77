/*
 * Holds the calling thread's current cancel token in a thread-local slot: CancelScope swaps it in
 * and out, current_cancel_token hands it to model calls, and wait_unless_cancelled turns its stop
 * or deadline into RequestCancelled.
 */
#include "infrastructure/llm/http/cancel_token.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "infrastructure/llm/http/http_errors.h"

namespace vellumor::llm {

using Clock = CancelToken::Clock;

namespace {
thread_local std::shared_ptr<CancelToken> tls_token;
}  // namespace

void CancelToken::set_deadline(Clock::time_point deadline) {
  // A deadline at the clock's epoch would read as "none"; one tick later is the same moment for
  // callers.
  auto ticks = deadline.time_since_epoch().count();
  deadline_ticks_.store(ticks == 0 ? 1 : ticks, std::memory_order_relaxed);
}

bool CancelToken::deadline_passed() const {
  auto ticks = deadline_ticks_.load(std::memory_order_relaxed);
  return ticks != 0 && Clock::now().time_since_epoch().count() >= ticks;
}

std::shared_ptr<CancelToken> current_cancel_token() { return tls_token; }

void wait_unless_cancelled(double seconds, const std::shared_ptr<CancelToken>& cancel) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  while (true) {
    // Tested before the time, so an already cancelled token throws even when the wait is zero.
    if (cancel && cancel->cancelled()) throw RequestCancelled();
    const auto now = Clock::now();
    if (now >= until) return;
    // A 0.25 s wait sleeps about 100, 100 and 50 ms, so a stop is noticed after roughly one slice
    // at most.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kSlice));
  }
}

CancelScope::CancelScope(std::shared_ptr<CancelToken> token) : previous_(std::move(tls_token)) {
  tls_token = std::move(token);
}

// Nested scopes must end in reverse order on the thread that opened them, or a wrong token is
// restored.
CancelScope::~CancelScope() { tls_token = std::move(previous_); }

}  // namespace vellumor::llm
