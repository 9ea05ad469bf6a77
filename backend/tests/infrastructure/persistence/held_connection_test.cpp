// Also built with AddressSanitizer and UndefinedBehaviorSanitizer as a
// program of its own (vellumor_sanitized_persistence_tests): a connection
// used after another thread took or closed it crashes only now and then, and
// the sanitizer names it every time.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/wide_read_scope.h"
#include "infrastructure/persistence/persistence_fixture.h"

using namespace vellumor::persistence;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kUnusedAtOnce{0};

// The scopes that keep the thread's connection across their caller's code.
struct Holder {
  const char* name;
  std::function<void(DatabaseConnection&, const std::function<void()>&)> around;
};

const Holder kHolders[] = {
    {"a wide read scope",
     [](DatabaseConnection& db, const std::function<void()>& work) {
       WideReadScope scope(db);
       work();
     }},
    {"a hold",
     [](DatabaseConnection& db, const std::function<void()>& work) {
       const HeldConnection held = db.hold_connection();
       work();
     }},
    {"a connection block",
     [](DatabaseConnection& db, const std::function<void()>& work) {
       db.with_connection([&](SqliteConnection&) { work(); });
     }},
};

}  // namespace

class HeldConnectionTest : public QueuedWriteTest {};

// A wait for the writer hands the thread's connection back; inside a scope
// that works on it, it stays: handed back, the idle sweep closed and freed
// it, and the scope's end (restoring the cache) ran on freed memory.
TEST_F(HeldConnectionTest, AWaitForTheWriterLeavesAHeldConnectionWithItsThread) {
  add_novel("n1");
  for (const Holder& holder : kHolders) {
    ASSERT_EQ(db_->idle_readers(), 0u) << holder.name;
    const std::string title = std::string("写于") + holder.name;
    holder.around(*db_, [&] {
      db_->execute_and_wait("UPDATE novels SET title = ? WHERE id = ?", json::array({title, "n1"}));
      EXPECT_EQ(db_->idle_readers(), 0u) << holder.name;
      EXPECT_EQ(db_->close_idle_readers(kUnusedAtOnce), 0u) << holder.name;
    });
    EXPECT_EQ(db_->get_connection().execute("PRAGMA cache_size").fetchone()->begin().value(), -128)
        << holder.name;
    EXPECT_EQ(db_->fetch_one("SELECT title FROM novels WHERE id = 'n1'").value()["title"], title)
        << holder.name;
  }
  // Outside every hold the wait hands the connection back as before.
  db_->execute_and_wait("UPDATE novels SET title = ? WHERE id = ?", json::array({"末", "n1"}));
  EXPECT_EQ(db_->idle_readers(), 1u);
}

// Batches of reads that write and wait midway (a chapter's context saving a
// checkpoint), beside request threads that take the idle connections and an
// idle sweep that closes them: no batch may find its connection closed,
// taken, or freed under it.
TEST_F(HeldConnectionTest, BatchesThatWaitForTheWriterKeepTheirConnectionsUnderIdleTakers) {
  constexpr int kBatchThreads = 3;
  constexpr int kBatchesEach = 40;
  constexpr int kTakerThreads = 3;
  for (int book = 0; book < kBatchThreads; ++book) add_novel("n" + std::to_string(book));

  std::atomic<int> batches_running{kBatchThreads};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int book = 0; book < kBatchThreads; ++book) {
    threads.emplace_back([&, book] {
      const std::string id = "n" + std::to_string(book);
      for (int batch = 0; batch < kBatchesEach; ++batch) {
        try {
          WideReadScope scope(*db_);
          db_->fetch_one("SELECT COUNT(*) AS n FROM novels");
          db_->execute_and_wait("UPDATE novels SET title = ? WHERE id = ?",
                                json::array({std::to_string(batch), id}));
          const auto row =
              db_->fetch_one("SELECT title FROM novels WHERE id = ?", json::array({id}));
          if (!row || (*row)["title"] != std::to_string(batch)) ++failures;
        } catch (const std::exception& error) {
          ADD_FAILURE() << id << " batch " << batch << ": " << error.what();
          ++failures;
        }
        release_thread_connections();  // as a request thread does after its answer
      }
      --batches_running;
    });
  }
  for (int taker = 0; taker < kTakerThreads; ++taker) {
    threads.emplace_back([&] {
      while (batches_running.load() > 0) {
        try {
          db_->fetch_one("SELECT COUNT(*) AS n FROM chapters");
        } catch (const std::exception& error) {
          ADD_FAILURE() << "taker: " << error.what();
          ++failures;
        }
        release_thread_connections();
        db_->close_idle_readers(kUnusedAtOnce);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}
