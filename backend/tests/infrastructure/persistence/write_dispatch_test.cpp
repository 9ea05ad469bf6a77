#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/sql_text.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "support/scoped_env.h"

using namespace vellumor::persistence;
using nlohmann::json;

TEST(SqlIsMutatingTest, ReadsTheFirstWordAfterComments) {
  struct Case {
    const char* sql;
    bool mutating;
  };
  const Case kCases[] = {
      {"-- note\nINSERT INTO t VALUES (1)", true},
      {"/* c */ SELECT 1", false},
      {"   select * from t", false},
      {"", false},
      {"   \n\t ", false},
      {"-- only\n/* comments */", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", true},
      {"WITH x AS (SELECT 'UPDATE' AS w) SELECT * FROM x", true},
      {"PRAGMA foreign_keys=OFF", false},
      {"BEGIN IMMEDIATE", false},
      {"COMMIT", false},
      {"EXPLAIN QUERY PLAN SELECT 1", false},
      {"CREATE TABLE t (x)", true},
      {"VACUUM", true},
      {"REPLACE INTO t VALUES (1)", true},
      // The first word ends at the first non-letter: a parenthesis right
      // after SELECT still makes a read.
      {"SELECT(1)", false},
      {"select(x) from t", false},
      {"update t set x = 1", true},
      {"\n  savepoint s", false},
      {"with x as (select 1) delete from t", true},
      {"WITH-- c\n x AS (SELECT 1) SELECT * FROM x", false},
      // A comment inside the first word joins its halves once removed; the
      // word as written decides a read.
      {"SEL/* c */ECT 1", false},
      {"SELECT/**/X", false},
      {"INSERT-- c\nINTO t VALUES (1)", true},
      {"(SELECT 1)", true},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.sql);
    EXPECT_EQ(sql_is_mutating(row.sql), row.mutating);
  }
}

TEST(SqlIsMutatingTest, DmlIsTheFirstWordAfterComments) {
  struct Case {
    const char* sql;
    bool dml;
  };
  const Case kCases[] = {
      {"INSERT INTO t VALUES (1)", true},
      {"  delete from t", true},
      {"Replace INTO t VALUES (1)", true},
      {"/* c */ UPDATE t SET x = 1", true},
      {"UPD/**/ATE t SET x = 1", true},
      {"UPDATEX", false},
      {"SELECT 1", false},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false},
      {"", false},
      {"-- INSERT", false},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.sql);
    EXPECT_EQ(is_dml_statement(row.sql), row.dml);
  }
}

TEST(SqlTextTest, EscapesLikeWildcards) {
  EXPECT_EQ(escape_like("100%_a\\b"), "100\\%\\_a\\\\b");
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST(DirectWritesSwitchTest, ReadsTheNewVariableThenTheOlderOne) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> older;
    bool on;
  };
  const Case kCases[] = {
      {" TRUE ", std::nullopt, true},
      {"0", "1", false},
      {"  ", "yes", true},
      {std::nullopt, "1", true},
      {std::nullopt, std::nullopt, false},
      {"on", std::nullopt, false},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.current.value_or("<unset>") + " / " + row.older.value_or("<unset>"));
    ScopedEnv env;
    env.set("VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES", row.current)
        .set("DRAFTWELL_ALLOW_DIRECT_SQLITE_WRITES", row.older);
    EXPECT_EQ(allow_direct_sqlite_writes(), row.on);
  }
}

TEST(SqliteWritesBypassTest, NestsAndUnwindsOnFailure) {
  ScopedEnv env;
  env.set("VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES", std::nullopt)
      .set("DRAFTWELL_ALLOW_DIRECT_SQLITE_WRITES", std::nullopt);
  {
    SqliteWritesBypass outer;
    {
      SqliteWritesBypass inner;
      EXPECT_TRUE(allow_direct_sqlite_writes());
    }
    EXPECT_TRUE(allow_direct_sqlite_writes());
    // A bypass is its holder's: any other thread's write still goes to the
    // writer (a digest's model call held one, and every other digest's and
    // request's writes went direct, meeting the writer on the file's lock).
    bool seen_on_other_thread = true;
    std::thread([&] { seen_on_other_thread = allow_direct_sqlite_writes(); }).join();
    EXPECT_FALSE(seen_on_other_thread);
  }
  EXPECT_FALSE(allow_direct_sqlite_writes());
  {
    // The start's bypass, before the writer runs, holds for every thread.
    StartupSqliteWritesBypass startup;
    bool seen_on_other_thread = false;
    std::thread([&] { seen_on_other_thread = allow_direct_sqlite_writes(); }).join();
    EXPECT_TRUE(seen_on_other_thread);
  }
  EXPECT_FALSE(allow_direct_sqlite_writes());
  try {
    SqliteWritesBypass guard;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
    // Thrown only to leave the guard's scope by unwinding.
  }
  EXPECT_FALSE(allow_direct_sqlite_writes());
}

TEST(TxnCollectingConnectionTest, CollectsWithoutRunning) {
  TxnCollectingConnection collector;
  Cursor cursor = collector.execute("SELECT * FROM novels");
  EXPECT_FALSE(cursor.fetchone().has_value());
  EXPECT_EQ(cursor.rowcount(), 1);
  collector.execute("UPDATE t SET x = ?", 5);
  ASSERT_EQ(collector.operations().size(), 2u);
  EXPECT_EQ(collector.operations()[1].params, json::array({5}));
}

// Routing off the writer thread, with the process queue and its consumer.
class RoutingTest : public QueuedWriteTest {};

TEST_F(RoutingTest, QueuedWriteFromAnotherThreadIsVisibleAfterWaiting) {
  add_novel("n1");
  Cursor cursor;
  std::thread([&] {
    cursor = db_->execute("UPDATE novels SET title = ? WHERE id = ?", json::array({"新", "n1"}));
  }).join();
  EXPECT_TRUE(cursor.is_queued());
  EXPECT_EQ(cursor.rowcount(), 1);
  ASSERT_TRUE(idle());
  EXPECT_EQ(db_->fetch_one("SELECT title FROM novels WHERE id = 'n1'").value()["title"], "新");
}

// A thread waiting for the writer holds no reader connection meanwhile:
// under load most request threads wait for a commit, and their connections
// multiplied the memory by the clients.
TEST_F(RoutingTest, AThreadWaitingForItsWriteHandsItsReaderBack) {
  add_novel("n1");
  ASSERT_TRUE(db_->fetch_one("SELECT title FROM novels WHERE id = 'n1'"));
  const std::size_t idle_before = db_->idle_readers();
  db_->execute_and_wait("UPDATE novels SET title = ? WHERE id = ?", json::array({"等", "n1"}));
  EXPECT_EQ(db_->idle_readers(), idle_before + 1);
  EXPECT_EQ(db_->fetch_one("SELECT title FROM novels WHERE id = 'n1'").value()["title"], "等");
  EXPECT_EQ(db_->idle_readers(), idle_before);  // taken again by the next read
}

// A background thread that has run out of work hands its reader back, to be
// closed once unused for a while: after a burst of after-save work every
// pool thread kept its reader (schema, statements, page cache) for good.
TEST_F(RoutingTest, APoolThreadLeftWithoutWorkHandsItsReaderBack) {
  add_novel("n1");
  const std::size_t idle_before = db_->idle_readers();
  vellumor::runtime::TaskPool pool(1, release_thread_connections);
  std::promise<bool> read;
  pool.submit([&] {
    read.set_value(db_->fetch_one("SELECT title FROM novels WHERE id = 'n1'").has_value());
  });
  ASSERT_TRUE(read.get_future().get());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (db_->idle_readers() == idle_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(db_->idle_readers(), idle_before + 1);
  EXPECT_EQ(db_->close_idle_readers(std::chrono::seconds(0)), idle_before + 1);
  pool.shutdown();
}

TEST_F(RoutingTest, QueuedMutationThroughFetchAnswersNothing) {
  add_novel("n1");
  EXPECT_FALSE(db_->fetch_one("UPDATE novels SET title = 'x' WHERE id = 'n1'").has_value());
  EXPECT_TRUE(db_->fetch_all("DELETE FROM novels WHERE id = 'zz'").empty());
  const auto queued_before = queue().get_stats()["queued"].get<long long>();
  db_->execute_many("UPDATE novels SET title = ?", json::array());
  EXPECT_EQ(queue().get_stats()["queued"].get<long long>(), queued_before);
  EXPECT_TRUE(idle());
}

TEST_F(RoutingTest, TransactionBlockBecomesOneBatchAndReadsInsideAnswerNothing) {
  add_novel("n1");
  const auto queued_before = queue().get_stats()["queued"].get<long long>();
  bool read_saw_row = true;
  db_->transaction([&](StatementExecutor& tx) {
    tx.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c1', 'n1', 1)");
    read_saw_row = tx.execute("SELECT * FROM novels").fetchone().has_value();
    tx.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c2', 'n1', 2)");
  });
  EXPECT_FALSE(read_saw_row);
  EXPECT_EQ(queue().get_stats()["queued"].get<long long>(), queued_before + 1);
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 2);
}

// A batch whose last statement fails leaves none of its rows behind.
TEST_F(RoutingTest, FailingBatchLeavesNoRow) {
  add_novel("n1");
  db_->transaction([&](StatementExecutor& tx) {
    tx.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c1', 'n1', 1)");
    tx.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c2', 'n1', 2)");
    tx.execute(
        "INSERT INTO chapters (id, novel_id, number) VALUES ('c3', 'n1', 1)");  // duplicate number
  });
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 0);
  // The writer's connection is clean for the next command.
  db_->execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c9', 'n1', 9)");
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 1);
}

TEST_F(RoutingTest, ThrowingBlockQueuesNothing) {
  add_novel("n1");
  const auto queued_before = queue().get_stats()["queued"].get<long long>();
  EXPECT_THROW(db_->transaction([&](StatementExecutor& tx) {
    tx.execute("DELETE FROM novels");
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  EXPECT_EQ(queue().get_stats()["queued"].get<long long>(), queued_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels"), 1);
}

// Paths that read their own write wait for the writer and see its error.
TEST_F(RoutingTest, SubmitAndWaitReturnsAfterCommitOrWithTheWritersError) {
  add_novel("n1");
  db_->execute_and_wait("UPDATE novels SET title = ? WHERE id = ?", json::array({"等到了", "n1"}));
  EXPECT_EQ(db_->fetch_one("SELECT title FROM novels WHERE id = 'n1'").value()["title"], "等到了");
  try {
    db_->execute_and_wait("INSERT INTO novels (id, title) VALUES (?, ?)",
                          json::array({"n1", "dup"}));
    FAIL() << "a refused insert must be reported";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
  }
  db_->transaction_and_wait([](StatementExecutor& tx) {
    tx.execute("INSERT INTO chapters (id, novel_id, number) VALUES ('c1', 'n1', 1)");
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 1);
}

// Rows a writing statement returns come back to the thread that queued it,
// and to no other, while the writer runs the statements of many threads in
// shared transactions.
TEST_F(RoutingTest, ReturnedRowsComeBackToTheirOwnWriterAlone) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  for (int t = 0; t < kThreads; ++t) add_novel("n" + std::to_string(t));
  std::atomic<int> wrong{0};
  std::atomic<int> queued_calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "n" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const std::string title = id + "#" + std::to_string(round);
        bool queued = false;
        const Rows rows = db_->execute_returning_and_wait(
            "UPDATE novels SET title = ? WHERE id = ? RETURNING id, title",
            json::array({title, id}), [&] { queued = true; });
        queued_calls += queued ? 1 : 0;
        if (rows.size() != 1 || rows[0]["id"] != id || rows[0]["title"] != title) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(queued_calls.load(), kThreads * kRounds);

  EXPECT_TRUE(db_->execute_returning_and_wait(
                     "UPDATE novels SET title = 'x' WHERE id = 'none' RETURNING id", json::array())
                  .empty());
  try {
    db_->execute_returning_and_wait("UPDATE novels SET id = 'n1' WHERE id = 'n0' RETURNING id",
                                    json::array());
    FAIL() << "a refused update must be reported";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
  }
  // A plain statement queued afterwards carries none of them.
  EXPECT_TRUE(
      queue()
          .push_and_wait("execute_sql",
                         execute_sql_payload("UPDATE novels SET title = 'y'", json::array()),
                         std::chrono::seconds(10))
          .rows.empty());
}

TEST(RoutingWithoutQueueTest, WriteThatCannotBeQueuedFails) {
  // A queue object exists only after initialize(); use a handle whose writes
  // would need one while the process queue has none installed.
  PersistenceQueue& queue = get_persistence_queue();
  if (queue.get_queue()) GTEST_SKIP() << "the process queue was installed by an earlier test";
  TempDir dir;
  DatabaseConnection db((dir / "q.db").string(), source_asset_dir());
  try {
    db.execute("DELETE FROM novels");
    FAIL();
  } catch (const PersistenceQueueNotReady& e) {
    EXPECT_STREQ(e.what(), "持久化队列未就绪，写 SQL 未能入队");
  }
  EXPECT_TRUE(enqueue_txn_batch({}));
  EXPECT_FALSE(enqueue_execute_sql("DELETE FROM novels", json::array()));
}
