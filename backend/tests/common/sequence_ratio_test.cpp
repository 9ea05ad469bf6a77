#include "common/text/sequence_ratio.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text/code_points.h"

namespace vellumor::text {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

TEST(SequenceRatioTest, RatioOfMatchingBlocks) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    double ratio;
  };
  const Case kCases[] = {
      {"both empty", "", "", 1.0},
      {"one empty", "天色", "", 0.0},
      {"blocks of 2, 1 and 1 out of 10", "天色很暗。", "天色暗了。", 0.8},
      {"shifted", "abcd", "bcde", 0.75},
      {"one insertion", "abxcd", "abcd", 8.0 / 9.0},
      {"identical", "笺舟", "笺舟", 1.0},
      // 199 code points: below the junk rule, every "a" may match.
      {"short second text", "b" + repeat("a", 10), repeat("a", 199), 20.0 / 210.0},
      // 200 code points: "a" occurs more than 1 + 2 times and starts no
      // block (a block found at the very start would still grow over it).
      {"popular code points are junk", "b" + repeat("a", 10), repeat("a", 200), 0.0},
      // The junk rule holds for the second text only.
      {"junk rule on the second text only", repeat("a", 200), "b" + repeat("a", 10), 20.0 / 211.0},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_DOUBLE_EQ(sequence_ratio(row.first, row.second), row.ratio);
  }
}

// A found block still grows over popular code points next to it.
TEST(SequenceRatioTest, BlocksGrowOverJunkNeighbours) {
  const std::u32string second = to_u32(repeat("的", 197) + "天色暗");
  const std::u32string first = to_u32("的天色暗");
  const auto blocks = matching_blocks(first, second);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].first_start, 0u);
  EXPECT_EQ(blocks[0].second_start, 196u);
  EXPECT_EQ(blocks[0].size, 4u);
}

TEST(SequenceRatioTest, AdjacentBlocksAreMergedInOrder) {
  const auto blocks = matching_blocks(to_u32("天色很暗。"), to_u32("天色暗了。"));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].size, 2u);
  EXPECT_EQ(blocks[1].first_start, 3u);
  EXPECT_EQ(blocks[1].second_start, 2u);
  EXPECT_EQ(blocks[2].first_start, 4u);
  EXPECT_EQ(blocks[2].second_start, 4u);
}

}  // namespace
}  // namespace vellumor::text
