#include "infrastructure/runtime/tasks/queued_once.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vellumor::runtime {
namespace {

// A queue that only collects its jobs, so the test decides when each begins.
struct HeldQueue {
  std::vector<std::function<void()>> jobs;
  bool refuse = false;
  std::vector<std::pair<std::string, std::string>> runs;

  std::unique_ptr<QueuedOnce<std::string>> make() {
    return std::make_unique<QueuedOnce<std::string>>(
        [this](const std::string&, std::function<void()> job) {
          if (refuse) return false;
          jobs.push_back(std::move(job));
          return true;
        },
        [this](const std::string& key, std::string input) { runs.emplace_back(key, std::move(input)); });
  }
};

// A queue behind its load holds one run per key, whatever the number of
// hand-offs, and that run works on the newest input; once it has begun, the
// key's next hand-off queues a run of its own.
TEST(QueuedOnceTest, AQueueBehindItsLoadHoldsOneRunPerKeyWithTheNewestInput) {
  HeldQueue queue;
  auto once = queue.make();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(once->hand_on("n1\n3", "text " + std::to_string(i)));
    EXPECT_TRUE(once->hand_on("n1\n4", "other " + std::to_string(i)));
  }
  ASSERT_EQ(queue.jobs.size(), 2u);
  EXPECT_EQ(once->waiting(), 2u);

  queue.jobs[0]();
  queue.jobs[1]();
  ASSERT_EQ(queue.runs.size(), 2u);
  EXPECT_EQ(queue.runs[0], std::make_pair(std::string("n1\n3"), std::string("text 999")));
  EXPECT_EQ(queue.runs[1], std::make_pair(std::string("n1\n4"), std::string("other 999")));
  EXPECT_EQ(once->waiting(), 0u);

  EXPECT_TRUE(once->hand_on("n1\n3", "after the run began"));
  ASSERT_EQ(queue.jobs.size(), 3u);
  queue.jobs[2]();
  EXPECT_EQ(queue.runs.back().second, "after the run began");
}

// A refused job leaves nothing waiting (the next hand-off asks the queue
// again), and a job that begins after its owner is gone does nothing.
TEST(QueuedOnceTest, ARefusedJobLeavesNothingWaitingAndALateJobDoesNothing) {
  HeldQueue queue;
  auto once = queue.make();
  queue.refuse = true;
  EXPECT_FALSE(once->hand_on("k", "dropped"));
  EXPECT_EQ(once->waiting(), 0u);

  queue.refuse = false;
  EXPECT_TRUE(once->hand_on("k", "kept"));
  ASSERT_EQ(queue.jobs.size(), 1u);
  once.reset();
  queue.jobs[0]();
  EXPECT_TRUE(queue.runs.empty());
}

}  // namespace
}  // namespace vellumor::runtime
