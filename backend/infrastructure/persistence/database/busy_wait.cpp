/*
 * Gives SQLite a busy handler that sleeps in short, growing pauses until a total timeout is spent.
 * SQLite restarts the attempt count at zero for each new lock wait, and that zero restarts the
 * clock kept in BusyWait.
 */
#include "infrastructure/persistence/database/busy_wait.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "common/time/backoff.h"

namespace vellumor::persistence {

namespace {

// Short pauses: the writer holds the lock for one transaction, rarely more
// than a few milliseconds.
constexpr backoff::Backoff kLockPause{.first_seconds = 0.00005, .longest_seconds = 0.002};

int wait_for_lock(void* arg, int attempt) {
  auto& wait = *static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) wait.started = now;
  const auto left = std::chrono::milliseconds(wait.timeout_ms) - (now - wait.started);
  // Returning 0 tells SQLite to stop waiting and report the lock as busy; 1 makes it try again.
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(backoff::wait_seconds(kLockPause, attempt)));
  // The last pause is cut to the time left, so it does not run on past the timeout.
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
  return 1;
}

}  // namespace

void install_busy_wait(sqlite3* db, BusyWait& wait, int timeout_ms) {
  wait.timeout_ms = timeout_ms;
  if (timeout_ms <= 0) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    return;
  }
  sqlite3_busy_handler(db, wait_for_lock, &wait);
}

}  // namespace vellumor::persistence
