#pragma once

#include <chrono>

struct sqlite3;

namespace vellumor::persistence {

// How a connection waits for a lock another connection holds: SQLite's own
// wait sleeps in steps of whole milliseconds (1, 2, 5, 10 … 100), so a writer
// that met a lock held for a fraction of a millisecond slept on long after it
// was free, with every save queued behind it. This one looks again after
// 50 µs and doubles the pause up to 2 ms, within the same total timeout.
struct BusyWait {
  int timeout_ms = 0;
  std::chrono::steady_clock::time_point started;
};

// Installs `wait` as the busy handler of `db` (timeout 0: no waiting at
// all). `wait` must outlive the connection or the next install.
void install_busy_wait(sqlite3* db, BusyWait& wait, int timeout_ms);

}  // namespace vellumor::persistence
