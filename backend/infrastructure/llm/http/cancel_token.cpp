#include "infrastructure/llm/http/cancel_token.h"

#include <utility>

namespace vellumor::llm {

namespace {
thread_local std::shared_ptr<CancelToken> tls_token;
}  // namespace

void CancelToken::set_deadline(Clock::time_point deadline) {
  // A deadline at the clock's epoch would read as "none"; one tick later is the same moment for callers.
  auto ticks = deadline.time_since_epoch().count();
  deadline_ticks_.store(ticks == 0 ? 1 : ticks, std::memory_order_relaxed);
}

bool CancelToken::deadline_passed() const {
  auto ticks = deadline_ticks_.load(std::memory_order_relaxed);
  return ticks != 0 && Clock::now().time_since_epoch().count() >= ticks;
}

std::shared_ptr<CancelToken> current_cancel_token() { return tls_token; }

CancelScope::CancelScope(std::shared_ptr<CancelToken> token) : previous_(std::move(tls_token)) {
  tls_token = std::move(token);
}

CancelScope::~CancelScope() { tls_token = std::move(previous_); }

}  // namespace vellumor::llm
