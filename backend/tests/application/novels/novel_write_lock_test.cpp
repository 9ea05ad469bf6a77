#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "application/novels/novel_write_lock.h"

using namespace vellumor::application;
using namespace std::chrono_literals;

// A text write lets go of the book's lock once queued: the next text write
// goes ahead, while a read-modify-write of the row waits for the commit.
TEST(NovelWriteLockTest, OnlyTextWritesGoAheadOfAnUncommittedTextWrite) {
  TextWriteLock first("n-lock-1");
  first.release_queued();

  auto text_write = std::async(std::launch::async, [] { TextWriteLock second("n-lock-1"); });
  EXPECT_EQ(text_write.wait_for(5s), std::future_status::ready);

  std::atomic<bool> locked{false};
  auto full_write = std::async(std::launch::async, [&] {
    auto lock = lock_novel_writes("n-lock-1");
    locked = true;
  });
  EXPECT_EQ(full_write.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(locked);
  first.settled();
  EXPECT_EQ(full_write.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(locked);
}

// A text write that fails before its commit is counted settled as it ends,
// and one that never let go waits for nobody.
TEST(NovelWriteLockTest, AnEndedTextWriteNeverHoldsTheBookBack) {
  {
    TextWriteLock failed("n-lock-2");
    failed.release_queued();
  }
  { TextWriteLock unreleased("n-lock-2"); }
  auto full_write =
      std::async(std::launch::async, [] { auto lock = lock_novel_writes("n-lock-2"); });
  EXPECT_EQ(full_write.wait_for(5s), std::future_status::ready);
}
