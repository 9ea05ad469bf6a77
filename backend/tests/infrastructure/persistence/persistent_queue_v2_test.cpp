/*
 * Tests a queue that keeps its commands as rows of the persistence_queue table, and the adapter
 * that picks between it and the in-memory queue. The fixture bootstraps a fresh database, opens a
 * pool on it and builds a queue whose clock runs ahead of system time by an amount the test sets,
 * so a claimed row can be made old without sleeping. A row goes from pending to processing when
 * popped, and then to completed or failed through the consumer. The tests compare what the queue
 * returns with the row as stored. The adapter tests use databases of their own, one with the
 * schema and one without.
 */
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/database/schema_bootstrap.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/queue/persistence_queue_adapter.h"
#include "infrastructure/persistence/queue/persistent_queue_v2.h"
#include "support/logging/log_capture.h"
#include "support/temp_dir.h"

namespace vellumor::persistence {
namespace {

using namespace std::chrono_literals;

class PersistentQueueV2Test : public ::testing::Test {
 protected:
  // The schema has to be there before make_queue(), because constructing a queue already reads and
  // updates stale rows in the table.
  void SetUp() override {
    bootstrap_database((dir_ / "queue.db").string(), source_asset_dir());
    pool_ = std::make_shared<SQLiteConnectionPool>((dir_ / "queue.db").string());
    pool_->initialize();
    queue_ = make_queue();
  }

  // Called again within a test, this plays a restart: a second queue over the same rows with
  // counters of its own. The clock captures the fixture, so a later change of skew_ reaches queues
  // that are already built.
  std::unique_ptr<PersistentQueueV2> make_queue() {
    return std::make_unique<PersistentQueueV2>(
        pool_, PersistentQueueV2Options{
                   0.01, [this] { return std::chrono::system_clock::now() + skew_; }});
  }

  // Reads the stored row past the queue. An unknown id makes value() throw, which fails the test
  // instead of comparing against an empty row.
  Row row(long long id) {
    return pool_->fetch_one("SELECT * FROM persistence_queue WHERE id = ?", {id}).value();
  }

  // Members are destroyed in reverse order, so the queue goes before the skew its clock reads and
  // before the pool and directory it works on.
  TempDir dir_;
  std::shared_ptr<SQLiteConnectionPool> pool_;
  std::chrono::seconds skew_{0};  // how far the queue's clock runs ahead
  std::unique_ptr<PersistentQueueV2> queue_;
};

// The older row has the default priority and the newer one has 5, so pop(1) takes the newer. The
// next pop may take five rows but finds one, since a claimed row is no longer on offer.
TEST_F(PersistentQueueV2Test, HigherPriorityIsClaimedBeforeOlderRows) {
  auto old_low = queue_->push("update_bible", {{"novel_id", "n1"}});
  auto new_high = queue_->push("upsert_chapter", {{"novel_id", "n1"}, {"title", "第一章"}}, 5);
  auto batch = queue_->pop(1);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].command_id, new_high);
  EXPECT_EQ(batch[0].payload["title"], "第一章");
  EXPECT_EQ(batch[0].status, "processing");
  EXPECT_EQ(row(new_high)["status"], "processing");
  EXPECT_FALSE(row(new_high)["started_at"].is_null());
  EXPECT_EQ(queue_->pop(5).at(0).command_id, old_low);
  EXPECT_TRUE(queue_->pop().empty());
  // The stored text has a space after the colon, which nlohmann's plain dump() would not write, so
  // this pins the exact format of the column.
  EXPECT_EQ(row(old_low)["payload"], R"({"novel_id": "n1"})");
  EXPECT_EQ(queue_->get_stats()["consumer_stats"]["zombie_recovered"], 0)
      << "fresh claims are no zombies";
}

TEST_F(PersistentQueueV2Test, StaleProcessingRowsAreReclaimedAndCountedOnce) {
  auto id = queue_->push("update_bible", {{"novel_id", "n1"}});
  ASSERT_EQ(queue_->pop().size(), 1u);
  // Six minutes is past the age at which a claim counts as stale. The row is still stored as
  // processing, so the statistics below count it under both processing and zombie.
  skew_ = 6min;
  auto stats = queue_->get_stats();
  EXPECT_EQ(stats["queue_stats"]["processing"], 1);
  EXPECT_EQ(stats["queue_stats"]["zombie"], 1);
  LogCapture log;
  auto again = queue_->pop();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].command_id, id);
  EXPECT_TRUE(log.contains("恢复了 1 个僵尸任务"));
  skew_ = 0s;
  EXPECT_TRUE(queue_->pop().empty()) << "the claim refreshed the row";
  EXPECT_EQ(queue_->get_stats()["consumer_stats"]["zombie_recovered"], 1);
}

// The fourth argument of push is the retry budget. The row with the default budget goes back to
// pending at construction and pays one retry for it, from 0 to 1. The row with a budget of 0
// cannot pay, so it stays in processing.
TEST_F(PersistentQueueV2Test, ConstructionResetsStaleRowsOnlyWhileTheirBudgetLasts) {
  auto with_budget = queue_->push("update_bible", {});
  auto spent = queue_->push("update_bible", {}, 0, 0);
  ASSERT_EQ(queue_->pop().size(), 2u);
  skew_ = 6min;
  auto restarted = make_queue();
  EXPECT_EQ(row(with_budget)["status"], "pending");
  EXPECT_EQ(row(with_budget)["retry_count"], 1);
  EXPECT_EQ(row(with_budget)["error_message"], "zombie_task_recovered");
  EXPECT_EQ(row(spent)["status"], "processing");
  // The counter belongs to the new queue and counts the one row its construction reset, not the
  // row it left alone.
  EXPECT_EQ(restarted->get_stats()["consumer_stats"]["zombie_recovered"], 1);
  auto claimed = restarted->pop();
  ASSERT_EQ(claimed.size(), 2u) << "pop still re-claims the spent row";
  EXPECT_EQ(claimed[0].command_id, with_budget);
}

// The default budget allows three retries, so a handler that keeps throwing runs 1 + 3 = 4 times
// and the stored error is that of the fourth run. A type without a handler fails with no retry,
// since running it again could not help.
TEST_F(PersistentQueueV2Test, ConsumerRetriesFailingHandlersThenFailsUnknownTypesAtOnce) {
  int runs = 0;
  std::vector<std::string> seen;
  queue_->register_handler("update_bible", [&](const nlohmann::json&) {
    ++runs;
    throw std::runtime_error("磁盘已满 " + std::to_string(runs));
  });
  queue_->register_handler("update_triples",
                           [&](const nlohmann::json& payload) { seen.push_back(payload["n"]); });
  auto failing = queue_->push("update_bible", {});
  auto unhandled = queue_->push("update_storylines", {});
  auto good = queue_->push("update_triples", {{"n", "x"}});
  queue_->start_consumer();
  // Waits on the stored statuses alone: runs and seen are written on the consumer's side without a
  // lock and are read after the stop.
  ASSERT_TRUE(eventually([&] {
    return row(failing)["status"] == "failed" && row(unhandled)["status"] == "failed" &&
           row(good)["status"] == "completed";
  })) << row(failing).dump();
  queue_->stop_consumer();
  EXPECT_FALSE(queue_->is_consumer_running());
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(row(failing)["retry_count"], 3);
  EXPECT_EQ(row(failing)["error_message"], "runtime_error: 磁盘已满 4");
  EXPECT_EQ(row(unhandled)["error_message"], "未注册的命令类型: update_storylines");
  EXPECT_EQ(row(unhandled)["retry_count"], 0);
  EXPECT_EQ(seen, std::vector<std::string>{"x"});
  auto counters = queue_->get_stats()["consumer_stats"];
  // A command counts as processed when it completes. The two failed rows count under failed, and
  // the three extra runs of the first one under retried.
  EXPECT_EQ(counters["processed"], 1);
  EXPECT_EQ(counters["failed"], 2);
  EXPECT_EQ(counters["retried"], 3);
}

TEST_F(PersistentQueueV2Test, RefusesRawSqlCommandsAndCleansOldFinishedRows) {
  LogCapture log;
  EXPECT_THROW(queue_->push("execute_sql", {{"sql", "DROP TABLE novels"}}), std::invalid_argument);
  // The first command would be accepted by itself. The refused second one must keep the whole
  // batch out, so the count below is 0.
  EXPECT_THROW(queue_->push_batch({{"update_bible", {}}, {"delete_chapter", {}}}),
               std::invalid_argument);
  EXPECT_EQ(pool_->fetch_one("SELECT COUNT(*) AS n FROM persistence_queue", {}).value()["n"], 0);
  EXPECT_TRUE(log.contains("推入命令失败: execute_sql"));
  EXPECT_TRUE(queue_->push_batch({}).empty());

  auto ids = queue_->push_batch({{"update_bible", {}}, {"update_triples", {}}});
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& command : queue_->pop()) queue_->ack(command.command_id);
  // One minute past seven days makes the two acknowledged rows old enough to delete. The row
  // pushed next is stamped by the same shifted clock and is still pending, so it is the one left.
  skew_ = std::chrono::hours(24 * 7) + 1min;
  queue_->push("update_bible", {});
  queue_->cleanup();
  EXPECT_EQ(pool_->fetch_one("SELECT COUNT(*) AS n FROM persistence_queue", {}).value()["n"], 1);
}

TEST(PersistenceQueueAdapterTest, UsesTheDurableQueueOfABootstrappedDatabase) {
  TempDir dir;
  bootstrap_database((dir / "q.db").string(), source_asset_dir());
  auto pool = std::make_shared<SQLiteConnectionPool>((dir / "q.db").string());
  pool->initialize();
  PersistenceQueue memory;
  PersistenceQueueAdapter adapter([&] { return pool; },
                                  [&]() -> PersistenceQueue& { return memory; });
  EXPECT_TRUE(adapter.is_v2());
  // The durable queue answers with the row id, 1 in an empty table. A refused command comes back
  // as false here, where the queue itself throws.
  EXPECT_EQ(adapter.push("update_bible", {{"novel_id", "n1"}}, 2), 1);
  EXPECT_EQ(adapter.push("execute_sql", {{"sql", "DELETE FROM novels"}}), false);
  EXPECT_EQ(adapter.get_stats()["queue_stats"]["pending"], 1);
}

TEST(PersistenceQueueAdapterTest, FallsBackToTheMemoryQueueWhenTheDatabaseHasNoQueueTable) {
  TempDir dir;
  auto pool = std::make_shared<SQLiteConnectionPool>((dir / "q.db").string());
  pool->initialize();
  // A view of the table's name, in a file the schema script never ran on.
  pool->execute("CREATE VIEW persistence_queue AS SELECT 1 AS id", nlohmann::json::array());
  PersistenceQueue memory;
  LogCapture log;
  // The choice is made at construction: the view has an id column and nothing else the queue
  // needs, so the durable queue cannot be set up.
  PersistenceQueueAdapter adapter([&] { return pool; },
                                  [&]() -> PersistenceQueue& { return memory; });
  EXPECT_FALSE(adapter.is_v2());
  EXPECT_TRUE(log.contains("初始化持久化队列 V2 失败，降级到 V1"));
  EXPECT_TRUE(log.contains("使用持久化队列 V1 (内存)"));
  EXPECT_EQ(adapter.push("update_bible", {}), false) << "no channel installed yet";
  // The adapter refers to the queue outside it, so initializing that queue now is enough for later
  // pushes. They answer true instead of a row id, and no consumer runs, so the command stays
  // queued.
  memory.initialize();
  EXPECT_EQ(adapter.push("update_bible", {}, 9), true);
  EXPECT_EQ(adapter.get_stats()["queued"], 1);
}

}  // namespace
}  // namespace vellumor::persistence
