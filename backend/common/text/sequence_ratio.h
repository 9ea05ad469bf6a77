#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vellumor::text {

// One run of equal code points: first[first_start..+size) ==
// second[second_start..+size).
struct MatchingBlock {
  std::size_t first_start = 0;
  std::size_t second_start = 0;
  std::size_t size = 0;
};

// The matching blocks of two code-point sequences: the longest common block,
// then the same search on the pieces to its left and to its right, with
// adjacent blocks merged; in ascending order. The automatic junk rule holds
// for a second sequence of 200 code points or more: a code point occurring
// more than 1 + length / 100 times in it never starts a block search, though
// a found block still grows over it.
std::vector<MatchingBlock> matching_blocks(std::u32string_view first, std::u32string_view second);

// The similarity 2 * M / T of two texts, T their total length in code points
// and M the code points in their matching blocks; 1.0 for two empty texts.
// The junk rule applies to `second`. Input is UTF-8.
double sequence_ratio(std::string_view first, std::string_view second);
double sequence_ratio(std::u32string_view first, std::u32string_view second);

}  // namespace vellumor::text
