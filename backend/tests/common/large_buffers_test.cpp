#include "common/memory/large_buffers.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumor::memory {
namespace {

// Two rounds without a take empty the pool whatever earlier tests left.
void empty_pool() {
  release_unused_large_buffers();
  release_unused_large_buffers();
  ASSERT_EQ(kept_large_buffer_bytes(), 0U);
}

TEST(LargeBuffersTest, AGivenBackBufferServesTheNextLargeAnswerEmptyAndWithItsRoom) {
  empty_pool();
  std::string first = take_large_buffer(1024 * 1024);
  ASSERT_GE(first.capacity(), 1024U * 1024U);
  first.assign(900 * 1024, 'x');
  const char* pages = first.data();
  give_back_large_buffer(std::move(first));

  // A slightly larger answer (a book one chapter longer) still fits.
  const std::string again = take_large_buffer(1024 * 1024 + 4096);
  EXPECT_EQ(again.data(), pages);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(kept_large_buffer_bytes(), 0U);
}

TEST(LargeBuffersTest, OnlyLargeBuffersAreKeptAndAtMostTwoTheLargestOnes) {
  empty_pool();
  std::string small;
  small.reserve(4096);
  give_back_large_buffer(std::move(small));
  EXPECT_EQ(kept_large_buffer_bytes(), 0U);

  const std::size_t sizes[] = {kLargeBufferMin, 4 * kLargeBufferMin, 2 * kLargeBufferMin};
  for (const std::size_t size : sizes) {
    std::string buffer;
    buffer.reserve(size);
    give_back_large_buffer(std::move(buffer));
  }
  const std::size_t kept = kept_large_buffer_bytes();
  EXPECT_GE(kept, 6 * kLargeBufferMin);
  EXPECT_LT(kept, 7 * kLargeBufferMin);

  // Too large for any kept one: a new buffer, the kept ones stay.
  const std::string larger = take_large_buffer(8 * kLargeBufferMin);
  EXPECT_GE(larger.capacity(), 8 * kLargeBufferMin);
  EXPECT_EQ(kept_large_buffer_bytes(), kept);
}

TEST(LargeBuffersTest, KeptBuffersGoOnceAWholeRoundPassedWithoutATake) {
  empty_pool();
  std::string buffer = take_large_buffer(kLargeBufferMin);
  give_back_large_buffer(std::move(buffer));
  release_unused_large_buffers();  // taken during this round: kept
  EXPECT_GT(kept_large_buffer_bytes(), 0U);
  release_unused_large_buffers();  // a round without a take
  EXPECT_EQ(kept_large_buffer_bytes(), 0U);
}

}  // namespace
}  // namespace vellumor::memory
