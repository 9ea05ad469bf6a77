/*
 * Exercises a pool of SQLite connections to one file through its whole cycle: borrowing through a
 * lease, waiting when none is idle, and handing back after success or failure. Small pools make a
 * lost connection visible at once, and separate connections to the same file reveal a write lock
 * left behind. The last test covers the registry that shares pools by path.
 */
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/persistence_fixture.h"

using namespace vellumor::persistence;
using nlohmann::json;

TEST(ConnectionPoolTest, FreshPoolReportsItsConnections) {
  TempDir dir;
  // Nothing here creates the "sub" directory, so the pool has to make it before SQLite can open
  // the file.
  SQLiteConnectionPool pool((dir / "sub" / "p.db").string());
  pool.initialize();
  // The statistics are taken before the health check and the first lease, so the borrow count is
  // still zero.
  const json stats = pool.get_stats();
  EXPECT_EQ(stats["pool_size"], 5);
  EXPECT_EQ(stats["available_connections"], 5);
  EXPECT_EQ(stats["total_created"], 5);
  EXPECT_EQ(stats["total_borrowed"], 0);
  EXPECT_EQ(stats["avg_wait_time_ms"], 0.0);
  EXPECT_TRUE(pool.health_check());
  auto lease = pool.get_connection();
  EXPECT_EQ(lease->execute("PRAGMA wal_autocheckpoint").fetchone().value()["wal_autocheckpoint"],
            100);
  EXPECT_EQ(lease->execute("PRAGMA foreign_keys").fetchone().value()["foreign_keys"], 1);
}

TEST(ConnectionPoolTest, ExhaustedPoolWaitsThenFailsWithItsMessage) {
  TempDir dir;
  SQLiteConnectionPool pool((dir / "p.db").string(), 2, 0.3);
  auto first = pool.get_connection();
  // The optional lets the test end this lease early with reset(), while the first stays borrowed
  // to the end.
  std::optional<SQLiteConnectionPool::Lease> second(pool.get_connection());
  try {
    pool.get_connection();
    FAIL() << "a third borrow must fail";
  } catch (const PoolExhaustedError& e) {
    EXPECT_STREQ(e.what(), "数据库连接池耗尽");
  }
  // A borrow waiting while a connection comes back gets it.
  auto waiting = std::async(std::launch::async, [&] {
    return pool.get_connection()->execute("SELECT 1 AS v").fetchone();
  });
  // The pause gives the other thread time to find the pool empty and start waiting before the
  // lease is returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  second.reset();
  EXPECT_EQ(waiting.get().value()["v"], 1);
}

TEST(ConnectionPoolTest, FailingBlockStillReturnsItsConnection) {
  TempDir dir;
  SQLiteConnectionPool pool((dir / "p.db").string(), 1, 0.3);
  EXPECT_THROW(pool.execute("SELECT * FROM no_such_table", json::array()), SqliteError);
  // With a pool of one, a connection lost in the failed statement would leave 0 here and make the
  // next query fail as exhausted.
  EXPECT_EQ(pool.get_stats()["available_connections"], 1);
  EXPECT_EQ(pool.fetch_one("SELECT 2 AS v", json::array()).value()["v"], 2);
}

// A write that fails inside a borrow must not go back to the idle queue with
// its transaction open: that connection would hold the write lock against
// every other writer.
TEST(ConnectionPoolTest, FailedWriteGivesItsConnectionBackWithoutTheWriteLock) {
  TempDir dir;
  const std::string path = (dir / "p.db").string();
  SQLiteConnectionPool pool(path, 1, 0.3);
  pool.execute_with_retry("CREATE TABLE t (x UNIQUE)", json::array());
  pool.execute_with_retry("INSERT INTO t VALUES (1)", json::array());
  // The 50 ms timeout makes a leftover write lock show up as a busy error in this connection's
  // inserts.
  auto other_writer = SqliteConnection::open(path, 50);

  EXPECT_THROW(pool.execute_with_retry("INSERT INTO t VALUES (1)", json::array()), SqliteError);
  other_writer->execute("INSERT INTO t VALUES (2)");
  other_writer->commit();

  // The lease is destroyed while the exception unwinds, with its insert uncommitted. Returning the
  // connection must roll that back, so 3 is missing from the final list.
  EXPECT_THROW(
      {
        auto lease = pool.get_connection();
        lease->execute("INSERT INTO t VALUES (3)");
        throw std::runtime_error("the block fails after its write");
      },
      std::runtime_error);
  other_writer->execute("INSERT INTO t VALUES (4)");
  other_writer->commit();
  EXPECT_EQ(pool.fetch_one("SELECT group_concat(x) AS xs FROM (SELECT x FROM t ORDER BY x)",
                           json::array())
                .value()["xs"],
            "1,2,4");
}

TEST(ConnectionPoolTest, LockedWriteWaitsForTheLockAndCommits) {
  TempDir dir;
  const std::string path = (dir / "p.db").string();
  SQLiteConnectionPool pool(path, 2, 0.05);
  pool.execute_with_retry("CREATE TABLE t (x)", json::array());
  auto blocker = SqliteConnection::open(path, 50);
  // BEGIN IMMEDIATE takes the write lock without changing a row, so the single row counted at the
  // end is the pool's own.
  blocker->execute("BEGIN IMMEDIATE");
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    blocker->rollback();
  });
  pool.execute_with_retry("INSERT INTO t VALUES (1)", json::array(), 8);
  release.get();
  EXPECT_EQ(pool.fetch_one("SELECT COUNT(*) AS n FROM t", json::array()).value()["n"], 1);
}

TEST(ConnectionPoolTest, RegistryKeepsOnePoolPerPathText) {
  TempDir dir;
  const std::string path = (dir / "r.db").string();
  auto first = get_connection_pool(path, 2, /*force_new=*/false);
  // The path already has a pool, so asking for size 3 returns the existing one; only force_new
  // replaces it.
  EXPECT_EQ(get_connection_pool(path, 3, false), first);
  auto replaced = get_connection_pool(path, 3, /*force_new=*/true);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(replaced->pool_size(), 3);
}
