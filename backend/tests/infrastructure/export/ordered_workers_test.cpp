/*
 * Runs small integer jobs through a pool that gives each thread a state of its own. Jobs enter by
 * submit and their results leave by next in the same order, whichever finishes first. A job's
 * exception takes the place of its result, and destroying the pool abandons waiting jobs.
 */
#include "infrastructure/export/ordered_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vellumor::exporting {
namespace {

struct Counter {
  int jobs = 0;
};

std::vector<std::unique_ptr<Counter>> two_states() {
  std::vector<std::unique_ptr<Counter>> states;
  states.push_back(std::make_unique<Counter>());
  states.push_back(std::make_unique<Counter>());
  return states;
}

// Even jobs sleep, so the odd one after each finishes first on the other
// thread.
TEST(OrderedWorkersTest, ResultsComeBackInTheOrderOfTheJobs) {
  OrderedWorkers<Counter, int, int> workers(two_states(), [](Counter& state, int& job) {
    ++state.jobs;
    std::this_thread::sleep_for(std::chrono::milliseconds(job % 2 == 0 ? 20 : 0));
    return job * 10;
  });
  for (int job = 0; job < 6; ++job) workers.submit(job);
  for (int job = 0; job < 6; ++job) EXPECT_EQ(workers.next(), job * 10);
  // next takes a result out of the pool, so six calls for six jobs leave nothing pending.
  EXPECT_EQ(workers.pending(), 0u);
}

TEST(OrderedWorkersTest, AJobThatThrowsThrowsFromItsResultAndTheOthersStillCome) {
  OrderedWorkers<Counter, int, int> workers(two_states(), [](Counter&, int& job) {
    if (job == 1) throw std::runtime_error("排版失败");
    return job;
  });
  for (int job = 0; job < 3; ++job) workers.submit(job);
  EXPECT_EQ(workers.next(), 0);
  try {
    // The error surfaces in job 1's own turn, between the results 0 and 2.
    workers.next();
    FAIL() << "expected the job's error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "排版失败");
  }
  EXPECT_EQ(workers.next(), 2);
}

TEST(OrderedWorkersTest, DestroyingWithJobsLeftJoinsWithoutRunningThemAll) {
  std::atomic<int> ran = 0;
  {
    OrderedWorkers<Counter, int, int> workers(two_states(), [&ran](Counter&, int& job) {
      ++ran;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return job;
    });
    for (int job = 0; job < 50; ++job) workers.submit(job);
  }
  // Fifty jobs of 10 ms need about 250 ms on two threads, so a destructor that worked off the
  // queue would reach 50.
  EXPECT_LT(ran.load(), 50);
}

}  // namespace
}  // namespace vellumor::exporting
