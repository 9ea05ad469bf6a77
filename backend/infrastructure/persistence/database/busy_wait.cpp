#include "infrastructure/persistence/database/busy_wait.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace vellumor::persistence {

namespace {

constexpr std::chrono::microseconds kFirstPause{50};
constexpr std::chrono::microseconds kLongestPause{2000};

int wait_for_lock(void* arg, int attempt) {
  auto& wait = *static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) wait.started = now;
  const auto left = std::chrono::milliseconds(wait.timeout_ms) - (now - wait.started);
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const std::chrono::microseconds pause = std::min<std::chrono::microseconds>(kFirstPause * (1 << std::min(attempt, 6)), kLongestPause);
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
