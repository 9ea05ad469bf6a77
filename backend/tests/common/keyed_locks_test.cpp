/*
 * Checks that KeyedLocks shuts out other threads per key, lets different keys proceed together,
 * and drops a key's entry once nobody holds it. size() is read after all guards are gone to prove
 * the last point.
 */
#include "common/threads/keyed_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vellumor::threads {
namespace {

TEST(KeyedLocksTest, OneKeyTakesTurnsAndItsEntryGoesWithTheLastHolder) {
  KeyedLocks<std::mutex> locks;
  int inside = 0;  // plain memory: the key's lock alone guards it
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 500; ++round) {
        // Guards go in reverse order, so the thread's own key is released before the shared one,
        // and --inside still runs under the shared lock.
        const auto guard = locks.lock("第一卷");
        if (++inside != 1) overlapped = true;
        const auto other = locks.lock("book-" + std::to_string(i));  // a key of its own never waits
        --inside;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocksTest, ARecursiveKeyIsTakenAgainByItsHolderAndHeldUntilTheOuterGuardGoes) {
  KeyedLocks<std::recursive_mutex> locks;
  std::atomic<bool> taken{false};
  std::thread other;
  {
    const auto outer = locks.lock("novel-1");
    {
      const auto inner = locks.lock("novel-1");
      EXPECT_EQ(locks.size(), 1u);
    }
    other = std::thread([&] {
      const auto guard = locks.lock("novel-1");
      taken = true;
    });
    // Gives the other thread time to reach the lock; a late start cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken);  // the outer guard still holds it
  }
  // Joining inside the block would deadlock, as the thread waits for the outer guard.
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace vellumor::threads
