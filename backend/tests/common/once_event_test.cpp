/*
 * Checks that OnceEvent wakes all its waiters, that writes made before set() are visible to them,
 * and that a wait without a set ends at its time limit.
 */
#include "common/threads/once_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vellumor::threads {
namespace {

using namespace std::chrono_literals;

TEST(OnceEventTest, EveryWaiterWakesAndSeesWhatWasWrittenBeforeTheSet) {
  for (int round = 0; round < 200; ++round) {
    OnceEvent event;
    std::string written;  // plain memory: the event alone orders it
    std::atomic<int> saw_text{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        // The limit turns a lost wake-up into a count below 4 instead of a test that hangs.
        if (event.wait_for(10s) && written == "第一章") saw_text.fetch_add(1);
      });
    }
    if (round % 2 == 0) std::this_thread::sleep_for(100us);  // let some of them sleep first
    // The write must come before set(); after it, the waiters would race with this thread on the
    // string.
    written = "第一章";
    event.set();
    for (auto& waiter : waiters) waiter.join();
    ASSERT_EQ(saw_text.load(), 4) << "round " << round;
    EXPECT_TRUE(event.is_set());
  }
}

TEST(OnceEventTest, AWaitEndsAtItsDeadlineAndASetEventAnswersAtOnce) {
  OnceEvent event;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_FALSE(event.is_set());

  event.set();
  event.set();  // a second set changes nothing
  // Even with no time to wait, an event already set answers true.
  EXPECT_TRUE(event.wait_for(0ms));
  EXPECT_TRUE(event.wait_for(10s));
}

}  // namespace
}  // namespace vellumor::threads
