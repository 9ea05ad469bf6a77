#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "support/temp_dir.h"

using namespace vellumor::persistence;
using namespace std::chrono_literals;

namespace {

struct LockedFile {
  TempDir dir;
  std::string path = (dir / "b.db").string();
  std::unique_ptr<SqliteConnection> holder;

  LockedFile() {
    holder = SqliteConnection::open(path, 0);
    holder->execute("PRAGMA journal_mode=WAL");
    holder->execute("CREATE TABLE t (x)");
    holder->execute("BEGIN IMMEDIATE");
  }
};

int failed_code(SqliteConnection& connection) {
  try {
    connection.execute("INSERT INTO t VALUES (1)");
    connection.commit();
  } catch (const SqliteError& e) {
    return e.primary_code();
  }
  return SQLITE_OK;
}

// A write meeting another connection's write lock waits the whole timeout,
// no less, before it says the database is busy; with no timeout it says so
// at once.
TEST(BusyWaitTest, AHeldLockIsWaitedForTheWholeTimeoutThenReported) {
  LockedFile file;
  auto waiter = SqliteConnection::open(file.path, 150);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failed_code(*waiter), SQLITE_BUSY);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

  waiter->set_busy_timeout(0);
  EXPECT_EQ(waiter->busy_timeout_ms(), 0);
  EXPECT_EQ(failed_code(*waiter), SQLITE_BUSY);
}

// The lock let go while the write waits: the write goes through.
TEST(BusyWaitTest, ALockReleasedDuringTheWaitLetsTheWriteThrough) {
  LockedFile file;
  auto waiter = SqliteConnection::open(file.path, 10000);
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(30ms);
    file.holder->rollback();
  });
  EXPECT_EQ(failed_code(*waiter), SQLITE_OK);
  release.get();
  EXPECT_EQ(waiter->execute("SELECT COUNT(*) AS n FROM t").fetchone().value()["n"], 1);
}

}  // namespace
