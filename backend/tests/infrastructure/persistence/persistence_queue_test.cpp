#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/database/write_turn.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "support/logging/log_capture.h"
#include "support/temp_dir.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

PersistenceQueueOptions fast_options() {
  PersistenceQueueOptions options;
  options.retry_base_seconds = 0.001;
  options.retry_cap_seconds = 0.002;
  options.poll_seconds = 0.02;
  options.drain_budget_seconds = 0.2;
  options.join_timeout_seconds = 2.0;
  return options;
}

// A queue with recording handlers over no database.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_unique<PersistenceQueue>(fast_options());
    queue_->initialize();
    queue_->register_handler("record", [this](const json& payload) {
      std::lock_guard lock(mu_);
      seen_.push_back(payload.value("v", std::string()));
    });
    queue_->register_handler("fail",
                             [](const json&) { throw std::runtime_error("handler failed"); });
  }
  void TearDown() override { queue_->stop_consumer(); }

  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  long long stat(const char* key) { return queue_->get_stats()[key].get<long long>(); }

  std::unique_ptr<PersistenceQueue> queue_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace

TEST(PersistenceQueueBareTest, PushWithoutAQueueIsRefused) {
  PersistenceQueue queue(fast_options());
  EXPECT_FALSE(queue.push("record", {{"v", "a"}}));
  EXPECT_EQ(queue.get_stats()["queued"], 0);
  EXPECT_TRUE(queue.wait_until_idle(0.1));
  EXPECT_TRUE(queue.push_batch({}));
}

// A consumer waiting for work ends as soon as it is told to stop, not at the
// end of its poll: a queue that polled for an hour would hang here.
TEST(PersistenceQueueBareTest, AStopEndsAnIdleConsumerWithoutWaitingOutItsPoll) {
  PersistenceQueueOptions options = fast_options();
  options.poll_seconds = 3600;
  options.join_timeout_seconds = 3600;
  PersistenceQueue queue(options);
  queue.initialize();
  queue.start_consumer();
  ASSERT_TRUE(queue.is_consumer_running());
  queue.stop_consumer();
  EXPECT_FALSE(queue.is_consumer_running());
}

TEST_F(QueueTest, CommandsRunInOrderOnTheRegisteredWriter) {
  std::atomic<bool> on_writer{false};
  queue_->register_handler("writer?", [&](const json&) { on_writer = is_sqlite_writer_thread(); });
  for (const char* value : {"a", "b", "c"}) queue_->push("record", {{"v", value}});
  queue_->push("writer?", json::object());
  queue_->start_consumer();
  queue_->start_consumer();  // a second start changes nothing
  ASSERT_TRUE(queue_->wait_until_idle(5.0));
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(on_writer);
  EXPECT_FALSE(is_sqlite_writer_thread());
  queue_->stop_consumer();
  EXPECT_FALSE(queue_->is_consumer_running());
}

// The writer runs its commands in the process's write turn, so a thread
// writing directly beside it (the traces) hands over without polling the
// file's lock. A thread holding the turn is never made to wait for the
// writer, which would wait for the turn: the wait is refused at once.
TEST_F(QueueTest, TheWriterRunsInTheProcessWriteTurn) {
  std::atomic<bool> turn_held{false};
  queue_->register_handler("turn?",
                           [&](const json&) { turn_held = WriteTurn::held_by_this_thread(); });
  queue_->start_consumer();
  {
    const WriteTurn turn;
    const WriteTurn again;  // taken again at once by its holder
    EXPECT_TRUE(WriteTurn::held_by_this_thread());
    queue_->push("record", {{"v", "after the turn"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(seen().empty());
    const CommandResult refused =
        queue_->push_and_wait("record", {{"v", "waited"}}, std::chrono::seconds(5));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("持有写入轮次"), std::string::npos) << refused.error;
  }
  EXPECT_FALSE(WriteTurn::held_by_this_thread());
  queue_->push("turn?", json::object());
  ASSERT_TRUE(queue_->wait_until_idle(5.0));
  EXPECT_EQ(seen(), std::vector<std::string>{"after the turn"});
  EXPECT_TRUE(turn_held);
}

// A batch stops at its failing element; earlier elements stay done.
TEST_F(QueueTest, BatchStopsAtItsFailingElement) {
  queue_->start_consumer();
  queue_->push_batch(
      {{"record", {{"v", "first"}}}, {"fail", json::object()}, {"record", {{"v", "third"}}}});
  queue_->push("no_such_type", json::object());  // dropped with a warning, counts as processed
  ASSERT_TRUE(queue_->wait_until_idle(5.0));
  EXPECT_EQ(seen(), std::vector<std::string>{"first"});
  EXPECT_EQ(stat("failed"), 1);
  EXPECT_EQ(stat("processed"), 1);
}

// Waiting for what is queued ends with the last command and says, as an
// empty batch behind it would, whether the writer still commits: a
// command's own failure does not fail the wait, a stopped writer does.
TEST_F(QueueTest, AwaitingQueuedCommandsFollowsTheLastOne) {
  std::atomic<bool> slow_done{false};
  queue_->register_handler("slow", [&](const json&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow_done = true;
  });
  queue_->start_consumer();
  queue_->push("slow", json::object());
  EXPECT_TRUE(queue_->await_queued(std::chrono::seconds(5)).ok);
  EXPECT_TRUE(slow_done);

  queue_->push("fail", json::object());
  EXPECT_TRUE(queue_->await_queued(std::chrono::seconds(5)).ok);

  queue_->stop_consumer();
  queue_->push("record", {{"v", "late"}});
  queue_->spill_pending();
  const CommandResult stopped = queue_->await_queued(std::chrono::seconds(5));
  EXPECT_FALSE(stopped.ok);
  EXPECT_NE(stopped.error.find("持久化消费者已停止"), std::string::npos) << stopped.error;
}

TEST_F(QueueTest, LockedDatabaseIsRetriedThenGivenUp) {
  std::atomic<int> calls{0};
  queue_->register_handler("locked_twice", [&](const json&) {
    if (++calls <= 2) throw SqliteError(SQLITE_BUSY, "database is locked");
  });
  std::atomic<int> busy_calls{0};
  queue_->register_handler("always_busy", [&](const json&) {
    ++busy_calls;
    throw SqliteError(SQLITE_BUSY, "database is busy");
  });
  std::atomic<int> missing_calls{0};
  queue_->register_handler("missing_table", [&](const json&) {
    ++missing_calls;
    throw SqliteError(SQLITE_ERROR, "no such table: x");
  });
  queue_->start_consumer();
  auto locked = queue_->push_and_wait("locked_twice", json::object(), std::chrono::seconds(5));
  auto busy = queue_->push_and_wait("always_busy", json::object(), std::chrono::seconds(5));
  auto missing = queue_->push_and_wait("missing_table", json::object(), std::chrono::seconds(5));
  EXPECT_TRUE(locked.ok);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy_calls, 10);
  EXPECT_NE(busy.error.find("persistence retries exhausted for always_busy"), std::string::npos)
      << busy.error;
  EXPECT_EQ(missing_calls, 1);
  EXPECT_EQ(missing.sqlite_code, SQLITE_ERROR);
  EXPECT_EQ(stat("failed"), 2);
}

// The idle wait must also cover the command the writer is executing, or a
// path that waits would read before its own last write lands.
TEST_F(QueueTest, IdleWaitCoversTheCommandInFlight) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  queue_->register_handler("slow", [&](const json&) {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    finished = true;
  });
  queue_->start_consumer();
  queue_->push("slow", json::object());
  started.get_future().wait();
  EXPECT_TRUE(queue_->wait_until_idle(5.0));
  EXPECT_TRUE(finished);
}

// A handler may throw something that is no std::exception; the command still
// ends as failed, so its waiter and later idle waits are not left hanging.
TEST_F(QueueTest, ForeignThrowStillFinishesTheCommand) {
  queue_->register_handler("throws_int", [](const json&) { throw 42; });
  queue_->start_consumer();
  const auto result = queue_->push_and_wait("throws_int", json::object(), std::chrono::seconds(2));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(queue_->wait_until_idle(2.0));
  EXPECT_TRUE(queue_->push_and_wait("record", {{"v", "after"}}, std::chrono::seconds(2)).ok);
  EXPECT_EQ(seen(), std::vector<std::string>{"after"});
  EXPECT_EQ(stat("failed"), 1);
}

TEST_F(QueueTest, IdleWaitGivesUpWhileCommandsWait) {
  queue_->push("record", {{"v", "never consumed"}});
  EXPECT_FALSE(queue_->wait_until_idle(0.2));
}

// Commands still queued at shutdown go to the spill file and run first at
// the next start, instead of being lost.
TEST(PersistenceQueueSpillTest, LeftoverCommandsAreSpilledAndReplayed) {
  TempDir dir;
  PersistenceQueueOptions options = fast_options();
  options.spill_file = dir / "data" / "persistence_spill.jsonl";
  options.drain_budget_seconds = 0.05;
  LogCapture capture;
  std::vector<std::string> seen;
  std::mutex mu;
  auto record = [&](const json& payload) {
    std::lock_guard lock(mu);
    seen.push_back(payload.value("v", std::string()));
  };
  {
    PersistenceQueue queue(options);
    queue.initialize();
    queue.register_handler(
        "slow", [](const json&) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    queue.register_handler("record", [&](const json& payload) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // outlasts the drain budget
      record(payload);
    });
    queue.start_consumer();
    queue.push("slow", json::object());
    for (int i = 0; i < 5; ++i) queue.push("record", {{"v", std::to_string(i)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.stop_consumer();
  }
  ASSERT_TRUE(std::filesystem::exists(options.spill_file));
  EXPECT_TRUE(capture.contains("排空队列超时（0.05s），可能还有未处理命令")) << capture.dump();
  const std::size_t done_before = seen.size();
  EXPECT_LT(done_before, 5u);
  PersistenceQueue next(options);
  next.initialize();
  next.register_handler("record", record);
  next.push("record", {{"v", "new"}});
  next.start_consumer();
  ASSERT_TRUE(next.wait_until_idle(5.0));
  next.stop_consumer();
  EXPECT_FALSE(std::filesystem::exists(options.spill_file));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.back(), "new");  // replayed commands run before newer ones
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

namespace {

void write_spill_file(const std::filesystem::path& file, const std::vector<std::string>& values) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (const auto& value : values)
    out << PersistenceCommand{"record", {{"v", value}}, 1.0, std::nullopt}.to_dict().dump() << '\n';
}

std::vector<std::string> spilled_values(const std::filesystem::path& file) {
  std::vector<std::string> values;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line))
    values.push_back(json::parse(line)["payload"]["v"].get<std::string>());
  return values;
}

}  // namespace

// The spill file is the only copy of the writes it holds: it must outlive
// their replay, so that a crash in the middle replays them again, and a stop
// in the middle keeps exactly the ones not yet run.
TEST(PersistenceQueueSpillTest, SpillFileOutlivesAnUnfinishedReplay) {
  TempDir dir;
  PersistenceQueueOptions options = fast_options();
  options.spill_file = dir / "persistence_spill.jsonl";
  std::vector<std::string> seen;
  std::mutex mu;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    write_spill_file(options.spill_file, {"0", "1", "2"});
    PersistenceQueue queue(options);
    queue.initialize();
    queue.register_handler("record", [&](const json& payload) {
      const std::string value = payload.value("v", std::string());
      if (value == "0") {
        entered.set_value();
        released.wait();
      }
      std::lock_guard lock(mu);
      seen.push_back(value);
    });
    queue.start_consumer();
    entered.get_future().wait();
    // The first replayed command is running: a crash now must lose nothing.
    EXPECT_EQ(spilled_values(options.spill_file), (std::vector<std::string>{"0", "1", "2"}));
    release.set_value();
    ASSERT_TRUE(queue.wait_until_idle(5.0));
    EXPECT_FALSE(std::filesystem::exists(options.spill_file));
    queue.stop_consumer();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));

  // A stop during the replay: the file is written afresh with what did not run.
  seen.clear();
  write_spill_file(options.spill_file, {"a", "b", "c", "d"});
  options.drain_budget_seconds = 0.05;
  PersistenceQueue queue(options);
  queue.initialize();
  queue.register_handler("record", [&](const json& payload) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // outlasts the drain budget
    std::lock_guard lock(mu);
    seen.push_back(payload.value("v", std::string()));
  });
  queue.start_consumer();
  queue.stop_consumer();
  ASSERT_LT(seen.size(), 4u);
  std::vector<std::string> all = seen;
  for (const auto& value : spilled_values(options.spill_file)) all.push_back(value);
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(PersistenceCommandTest, MapFormRoundTrips) {
  PersistenceCommand command{
      "execute_sql", {{"sql", "SELECT 1"}, {"params", json::array()}}, 12.5, std::nullopt};
  const json map = command.to_dict();
  EXPECT_EQ(map.size(), 4u);
  EXPECT_TRUE(map["command_id"].is_null());
  const PersistenceCommand back = PersistenceCommand::from_dict(map);
  EXPECT_EQ(back.command_type, "execute_sql");
  EXPECT_EQ(back.payload, command.payload);
  EXPECT_EQ(back.timestamp, 12.5);
  EXPECT_EQ(to_text(PersistenceCommandType::kExecuteSqlTxnBatch), "execute_sql_txn_batch");
  EXPECT_EQ(persistence_command_type_from_text("batch"), PersistenceCommandType::kBatch);
  EXPECT_FALSE(persistence_command_type_from_text("nope").has_value());
}

TEST(CommandSummaryTest, NamesTheStatementButNeverItsParameters) {
  const std::string summary = command_summary(
      "execute_sql", {{"sql", "UPDATE llm_profiles SET api_key = ?"}, {"params", {"sk-secret"}}});
  EXPECT_EQ(summary, "UPDATE llm_profiles SET api_key = ?");
  EXPECT_EQ(command_summary("upsert_chapter",
                            {{"novel_id", "n1"}, {"chapter_number", 3}, {"content", "..."}}),
            "novel_id=n1 chapter_number=3");
}
