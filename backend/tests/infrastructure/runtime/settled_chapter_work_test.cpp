#include "infrastructure/runtime/tasks/settled_chapter_work.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vellumor::runtime {
namespace {

using namespace std::chrono_literals;
using ChapterRun = std::tuple<std::string, int, std::string>;

// A queue that only collects the jobs it is given, so the test decides when
// each begins, and records the runs.
struct HeldQueue {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::function<void()>>> jobs;  // guarded by mu
  std::vector<ChapterRun> runs;                                     // guarded by mu
  bool refuse = false;                                              // guarded by mu
  bool throw_in_run = false;                                        // guarded by mu

  std::unique_ptr<SettledChapterWork> make(std::chrono::milliseconds quiet,
                                           std::chrono::milliseconds longest = 0ms,
                                           std::size_t per_turn = 1) {
    return std::make_unique<SettledChapterWork>(
        quiet, longest, per_turn,
        [this](const std::string& novel_id, std::function<void()> job) {
          std::lock_guard lock(mu);
          if (refuse) return false;
          jobs.emplace_back(novel_id, std::move(job));
          changed.notify_all();
          return true;
        },
        [this](const std::string& novel_id, int chapter, const std::string& note) {
          std::lock_guard lock(mu);
          runs.emplace_back(novel_id, chapter, note);
          if (throw_in_run) throw std::runtime_error("run failed");
        });
  }

  bool wait_for_jobs(std::size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return jobs.size() >= count; });
  }

  // Begins the oldest queued job, as a pool's thread would.
  void begin_next() {
    std::function<void()> job;
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(jobs.empty());
      job = std::move(jobs.front().second);
      jobs.erase(jobs.begin());
    }
    try {
      job();
    } catch (const std::exception&) {
      // A pool logs what a job throws and goes on.
    }
  }

  std::size_t queued() {
    std::lock_guard lock(mu);
    return jobs.size();
  }

  std::vector<ChapterRun> ran() {
    std::lock_guard lock(mu);
    return runs;
  }
};

// A burst of saves of one chapter runs once, with the newest note, after the
// quiet period; the book's other chapter gets a run of its own, on the
// book's next turn; a save after the run began waits for a run of its own.
TEST(SettledChapterWorkTest, ABurstOfOneChapterRunsOnceWithTheNewestNote) {
  HeldQueue queue;
  auto work = queue.make(100ms);
  const auto first_offer = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) work->offer("n1", 3, "beats " + std::to_string(i));
  work->offer("n1", 4, "other");
  EXPECT_EQ(work->waiting(), 2u);

  ASSERT_TRUE(queue.wait_for_jobs(1));
  EXPECT_GE(std::chrono::steady_clock::now() - first_offer, 100ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue.queued(), 1u) << "a book has one job queued at a time";
  queue.begin_next();
  ASSERT_EQ(queue.queued(), 1u) << "the book's next turn";
  queue.begin_next();
  EXPECT_EQ(queue.queued(), 0u);
  EXPECT_EQ(queue.ran(), (std::vector<ChapterRun>{{"n1", 3, "beats 999"}, {"n1", 4, "other"}}));
  EXPECT_EQ(work->waiting(), 0u);

  work->offer("n1", 3, "after the run");
  ASSERT_TRUE(queue.wait_for_jobs(1));
  queue.begin_next();
  EXPECT_EQ(queue.ran().back(), ChapterRun("n1", 3, "after the run"));
}

// A queue behind its load holds one job per book, whatever the number of
// chapters and saves; a chapter saved again while it waits for its turn
// keeps its place and runs once, with the newest note; books take turns.
TEST(SettledChapterWorkTest, AQueueBehindItsLoadHoldsOneJobPerBookAndEachChapterRunsOnce) {
  HeldQueue queue;
  auto work = queue.make(20ms);
  for (int round = 0; round < 3; ++round) {
    for (const char* book : {"a", "b", "c"}) {
      for (int chapter = 1; chapter <= 200; ++chapter)
        work->offer(book, chapter, "r" + std::to_string(round));
    }
  }
  ASSERT_TRUE(queue.wait_for_jobs(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue.queued(), 3u);
  work->offer("a", 7, "saved while waiting");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue.queued(), 3u);

  std::map<std::pair<std::string, int>, int> runs_of;
  while (queue.queued() > 0) queue.begin_next();
  const auto runs = queue.ran();
  ASSERT_EQ(runs.size(), 600u);
  for (const auto& [book, chapter, note] : runs) ++runs_of[{book, chapter}];
  for (const auto& [chapter, count] : runs_of)
    EXPECT_EQ(count, 1) << chapter.first << " " << chapter.second;
  for (std::size_t i = 0; i + 2 < runs.size(); i += 3) {
    EXPECT_NE(std::get<0>(runs[i]), std::get<0>(runs[i + 1])) << "books take turns";
    EXPECT_NE(std::get<0>(runs[i + 1]), std::get<0>(runs[i + 2])) << "books take turns";
    EXPECT_NE(std::get<0>(runs[i]), std::get<0>(runs[i + 2])) << "books take turns";
  }
  for (const auto& [book, chapter, note] : runs) {
    if (book == "a" && chapter == 7) {
      EXPECT_EQ(note, "saved while waiting");
    }
  }
  EXPECT_EQ(work->waiting(), 0u);
}

// A turn runs several of the book's rested chapters, earliest first, then
// lets the next book have its turn.
TEST(SettledChapterWorkTest, ATurnRunsSeveralChaptersOfItsBookThenTheNextBooksTurnComes) {
  HeldQueue queue;
  auto work = queue.make(20ms, 0ms, /*per_turn=*/4);
  for (int chapter = 1; chapter <= 6; ++chapter) work->offer("a", chapter);
  work->offer("b", 1);
  ASSERT_TRUE(queue.wait_for_jobs(2));
  std::this_thread::sleep_for(50ms);
  while (queue.queued() > 0) queue.begin_next();
  std::vector<std::pair<std::string, int>> order;
  for (const auto& [book, chapter, note] : queue.ran()) order.emplace_back(book, chapter);
  ASSERT_EQ(order.size(), 7u);
  const auto a_first = order.front().first == "a";
  const std::vector<std::pair<std::string, int>> a_then_b{{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4},
                                                          {"b", 1}, {"a", 5}, {"a", 6}};
  const std::vector<std::pair<std::string, int>> b_then_a{{"b", 1}, {"a", 1}, {"a", 2}, {"a", 3},
                                                          {"a", 4}, {"a", 5}, {"a", 6}};
  EXPECT_EQ(order, a_first ? a_then_b : b_then_a);
  EXPECT_EQ(work->waiting(), 0u);
}

// Saves without pause push the run back; it runs once after they stop, but
// never later than the longest wait after the first save.
TEST(SettledChapterWorkTest, ALongestWaitRunsOnceAfterTheOffersStopAndBoundsAChapterNeverAtRest) {
  {
    HeldQueue queue;
    // The quiet period is far longer than the pause between offers, so that
    // a busy machine that oversleeps a pause does not end the burst early.
    auto work = queue.make(1s, 10s);
    const auto first_offer = std::chrono::steady_clock::now();
    auto last_offer = first_offer;
    for (int i = 0; i < 40; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      last_offer = std::chrono::steady_clock::now();
      work->offer("n1", 3, "beats " + std::to_string(i));
    }
    ASSERT_TRUE(queue.wait_for_jobs(1));
    EXPECT_GE(std::chrono::steady_clock::now() - last_offer, 1s);
    EXPECT_GE(std::chrono::steady_clock::now() - first_offer, 390ms + 1s);
    queue.begin_next();
    EXPECT_EQ(queue.ran(), (std::vector<ChapterRun>{{"n1", 3, "beats 39"}}));
  }
  {
    HeldQueue queue;
    auto work = queue.make(200ms, 400ms);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      work->offer("k", 1);
      std::this_thread::sleep_for(20ms);
      while (queue.queued() > 0) queue.begin_next();
    }
    EXPECT_GE(queue.ran().size(), 2u);
    EXPECT_LE(queue.ran().size(), 4u);
  }
}

// A run that throws still hands the book its next turn; a refused job drops
// the book's rested chapters (the next offer asks the queue again); what
// waits when the owner goes is dropped, and a job begun later does nothing.
TEST(SettledChapterWorkTest, FailuresRefusalsAndTheOwnersEndLeaveNothingBehind) {
  HeldQueue queue;
  auto work = queue.make(10ms);
  {
    std::lock_guard lock(queue.mu);
    queue.throw_in_run = true;
  }
  work->offer("n1", 1);
  work->offer("n1", 2);
  ASSERT_TRUE(queue.wait_for_jobs(1));
  std::this_thread::sleep_for(50ms);
  queue.begin_next();
  ASSERT_EQ(queue.queued(), 1u);
  queue.begin_next();
  EXPECT_EQ(queue.ran().size(), 2u);
  EXPECT_EQ(work->waiting(), 0u);

  {
    std::lock_guard lock(queue.mu);
    queue.throw_in_run = false;
    queue.refuse = true;
  }
  work->offer("n1", 5);
  for (int i = 0; i < 500 && work->waiting() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(work->waiting(), 0u);
  {
    std::lock_guard lock(queue.mu);
    queue.refuse = false;
  }
  work->offer("n1", 5, "again");
  ASSERT_TRUE(queue.wait_for_jobs(1));
  work->offer("n1", 6);
  work.reset();
  queue.begin_next();
  EXPECT_EQ(queue.ran().size(), 2u);
}

}  // namespace
}  // namespace vellumor::runtime
