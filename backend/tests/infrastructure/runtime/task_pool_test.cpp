#include "infrastructure/runtime/tasks/task_pool.h"

#include "infrastructure/llm/trace/trace_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using vellumor::runtime::TaskPool;
using namespace std::chrono_literals;

TEST(TaskPoolTest, RunsTasksAndSurvivesOneThatThrows) {
  TaskPool pool(2);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  for (int index = 0; index < 5; ++index) ASSERT_TRUE(pool.submit([&] { ++done; }));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done.load() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.shutdown(), 0u);
}

// A task that made a trace current left it on the pool's thread: every later
// task's model calls (the next books' digests) were recorded in that trace.
TEST(TaskPoolTest, EachTaskStartsWithoutTheTraceAnEarlierTaskMadeCurrent) {
  TaskPool pool(1);
  std::mutex mu;
  std::condition_variable changed;
  int done = 0;
  vellumor::llm::TracePtr seen_by_second;
  ASSERT_TRUE(pool.submit([&] {
    vellumor::llm::TraceContext::Options options;
    options.novel_id = "a";
    vellumor::llm::ensure_trace(options);
    std::lock_guard lock(mu);
    ++done;
    changed.notify_all();
  }));
  ASSERT_TRUE(pool.submit([&] {
    std::lock_guard lock(mu);
    seen_by_second = vellumor::llm::get_current_trace();
    ++done;
    changed.notify_all();
  }));
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return done == 2; }));
  EXPECT_EQ(seen_by_second, nullptr);
}

// A streaming task watches stopping() and ends; queued tasks never run and
// nothing is accepted afterwards.
TEST(TaskPoolTest, ShutdownStopsRunningTasksAndDropsQueuedOnes) {
  TaskPool pool(1);
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};
  std::atomic<int> queued_runs{0};
  ASSERT_TRUE(pool.submit([&] {
    started = true;
    while (!pool.stopping()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  }));
  ASSERT_TRUE(pool.submit([&] { ++queued_runs; }));
  while (!started.load()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.shutdown(2000ms), 1u);
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(queued_runs.load(), 0);
  EXPECT_FALSE(pool.submit([&] { ++queued_runs; }));
  EXPECT_EQ(pool.shutdown(), 0u);
}

// Many tasks of one book used to fill every thread and queue the next book's
// task behind all of them: one lane never holds the last thread.
TEST(TaskPoolTest, ABookWithManyTasksLeavesAThreadForAnotherBook) {
  TaskPool pool(4);
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  int running_a = 0;
  int done_a = 0;
  bool done_b = false;
  for (int index = 0; index < 10; ++index) {
    ASSERT_TRUE(pool.submit(
        [&] {
          std::unique_lock lock(mu);
          ++running_a;
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
          ++done_a;
          changed.notify_all();
        },
        "book-a"));
  }
  ASSERT_TRUE(pool.submit(
      [&] {
        std::lock_guard lock(mu);
        done_b = true;
        changed.notify_all();
      },
      "book-b"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done_b; }));
    EXPECT_EQ(done_a,
              0);  // the other book's task ran while every task of the first still held its thread
    EXPECT_LE(running_a, 3);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done_a == 10; }));
  }
  EXPECT_EQ(pool.shutdown(), 0u);
}

// Two books' runs that each wait on a slow call: the later runs of a book
// wait in its serial lane without a thread, in order, so three other tasks
// still find three threads at once.
TEST(TaskPoolTest, ASerialLaneHoldsOneThreadAndKeepsItsOrder) {
  TaskPool pool(4);
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  int running_serial = 0;
  int most_serial = 0;
  int running_other = 0;
  std::vector<int> order;
  for (int index = 0; index < 4; ++index) {
    ASSERT_TRUE(pool.submit_serial(
        [&, index] {
          std::unique_lock lock(mu);
          most_serial = std::max(most_serial, ++running_serial);
          order.push_back(index);
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
          --running_serial;
          changed.notify_all();
        },
        "after-chapter:a"));
  }
  for (int index = 0; index < 3; ++index) {
    ASSERT_TRUE(pool.submit(
        [&] {
          std::unique_lock lock(mu);
          ++running_other;
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
        },
        "reads"));
  }
  {
    std::unique_lock lock(mu);
    // All three other tasks hold a thread at the same time as the serial one
    // (which may take the lock after them).
    ASSERT_TRUE(
        changed.wait_for(lock, 10s, [&] { return running_other == 3 && running_serial == 1; }))
        << running_other << " other, " << running_serial << " serial";
    release = true;
    changed.notify_all();
    ASSERT_TRUE(
        changed.wait_for(lock, 10s, [&] { return order.size() == 4 && running_serial == 0; }));
    EXPECT_EQ(most_serial, 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  }
  EXPECT_EQ(pool.shutdown(), 0u);
}

// Three books' digests, each holding its thread until released: while the
// gate is shut they run one at a time, and once it opens the waiting ones
// start beside the running one without another submit. Each thread the
// gate kept waiting handed back what it held first.
TEST(TaskPoolTest, TasksRunOneAtATimeUntilThePoolMayWiden) {
  std::atomic<bool> wide{false};
  std::atomic<int> idle_calls{0};
  TaskPool pool(
      3, [&] { ++idle_calls; }, [&] { return wide.load(); });
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  int running = 0;
  int most = 0;
  int done = 0;
  for (const char* book : {"a", "b", "c"}) {
    ASSERT_TRUE(pool.submit_serial(
        [&] {
          std::unique_lock lock(mu);
          most = std::max(most, ++running);
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
          --running;
          ++done;
          changed.notify_all();
        },
        book));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 1; }));
    EXPECT_FALSE(changed.wait_for(lock, 1200ms, [&] { return running > 1; }))
        << "a second task started while shut";
  }
  EXPECT_GT(idle_calls.load(), 0);
  wide = true;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 3; }))
        << running << " running once open";
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done == 3; }));
    EXPECT_EQ(most, 3);
  }
  EXPECT_EQ(pool.shutdown(), 0u);
}

}  // namespace
