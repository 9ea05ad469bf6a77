/*
 * Keeps a count of running requests and the time the last one ended in two process-wide atomics.
 * Each start needs exactly one finish, or the count stays off and the quiet test misleads.
 */
#include "interfaces/http/request_activity.h"

#include <atomic>

namespace vellumor::http {

namespace {

std::atomic<int> g_in_flight{0};
// Until a first request ends, quiet time is measured from the clock's own epoch.
std::atomic<std::chrono::steady_clock::rep> g_last_finished{0};

std::chrono::steady_clock::rep now_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

void note_request_started() { g_in_flight.fetch_add(1, std::memory_order_relaxed); }

void note_request_finished() {
  g_last_finished.store(now_ticks(), std::memory_order_relaxed);
  g_in_flight.fetch_sub(1, std::memory_order_relaxed);
}

bool requests_quiet_for(std::chrono::milliseconds quiet) {
  if (g_in_flight.load(std::memory_order_relaxed) > 0) return false;
  const auto since = std::chrono::steady_clock::duration(
      now_ticks() - g_last_finished.load(std::memory_order_relaxed));
  return since >= quiet;
}

}  // namespace vellumor::http
