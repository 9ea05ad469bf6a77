/*
 * Scores how alike two texts are as twice their matched code points over their combined length.
 * The longest common run is taken first, then the stretches before and after it are searched the
 * same way, with the open ranges kept on a stack instead of recursing. One finder serves all
 * ranges of a call, so the second text is indexed once and the row arrays must be back to zero
 * after each search. Only the second text is thinned of frequent code points, so swapping the
 * arguments can change the score.
 */
#include "common/text/sequence_ratio.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>

#include "common/text/code_points.h"

namespace vellumor::text {

namespace {

constexpr std::size_t kAutoJunkMinLength = 200;

// Positions of each usable code point of the second sequence, ascending.
using PositionIndex = std::unordered_map<char32_t, std::vector<std::size_t>>;

PositionIndex index_second(std::u32string_view second) {
  PositionIndex positions;
  for (std::size_t index = 0; index < second.size(); ++index)
    positions[second[index]].push_back(index);
  if (second.size() >= kAutoJunkMinLength) {
    // At 200 code points the bound is 3, so one that occurs 4 times leaves the index: it can no
    // longer seed a run, only extend one.
    const std::size_t popular_above = second.size() / 100 + 1;
    std::erase_if(positions, [popular_above](const auto& entry) {
      return entry.second.size() > popular_above;
    });
  }
  return positions;
}

// The longest-match search with its run lengths kept in two arrays indexed by
// position in `second` (one per row of `first`); only the touched cells are
// cleared between rows.
class LongestMatchFinder {
 public:
  // Holds views, not copies, so both texts must outlive the finder.
  LongestMatchFinder(std::u32string_view first, std::u32string_view second)
      : first_(first),
        second_(second),
        positions_(index_second(second)),
        row_(second.size() + 1, 0),
        next_row_(second.size() + 1, 0) {}

  // Searches half-open ranges and returns size 0 when nothing matches. For "abcx" and "zabc" the
  // runs 1, 2, 3 land in cells 2, 3, 4, giving a block of 3 that starts at 0 and 1.
  MatchingBlock find(std::size_t first_low, std::size_t first_high, std::size_t second_low,
                     std::size_t second_high) {
    MatchingBlock best{first_low, second_low, 0};
    for (std::size_t first_index = first_low; first_index < first_high; ++first_index) {
      const auto found = positions_.find(first_[first_index]);
      if (found != positions_.end()) {
        for (const std::size_t second_index : found->second) {
          // The index covers the whole second text, so positions outside the range are passed over
          // here; their ascending order allows the break below.
          if (second_index < second_low) continue;
          if (second_index >= second_high) break;
          // Cell j + 1 holds the run ending at j, so j = 0 reads cell 0.
          const std::size_t run = row_[second_index] + 1;
          next_row_[second_index + 1] = run;
          next_touched_.push_back(second_index + 1);
          // The strict comparison keeps the earliest run among equals.
          if (run > best.size) best = {first_index + 1 - run, second_index + 1 - run, run};
        }
      }
      // Must come before the swap, which turns this row into the blank one for the next pass.
      for (const std::size_t cell : touched_) row_[cell] = 0;
      touched_.clear();
      std::swap(row_, next_row_);
      std::swap(touched_, next_touched_);
    }
    // The last row would otherwise leak its runs into the next search.
    for (const std::size_t cell : touched_) row_[cell] = 0;
    touched_.clear();
    // Grow the block over equal neighbours, popular code points included.
    while (best.first_start > first_low && best.second_start > second_low &&
           first_[best.first_start - 1] == second_[best.second_start - 1]) {
      --best.first_start;
      --best.second_start;
      ++best.size;
    }
    // This also runs when no seed was found, so a shared start of the range made up of dropped
    // code points still counts.
    while (best.first_start + best.size < first_high &&
           best.second_start + best.size < second_high &&
           first_[best.first_start + best.size] == second_[best.second_start + best.size]) {
      ++best.size;
    }
    return best;
  }

 private:
  std::u32string_view first_;
  std::u32string_view second_;
  PositionIndex positions_;
  std::vector<std::size_t> row_;
  std::vector<std::size_t> next_row_;
  // The non-zero cells of row_, swapped along with it.
  std::vector<std::size_t> touched_;
  std::vector<std::size_t> next_touched_;
};

}  // namespace

std::vector<MatchingBlock> matching_blocks(std::u32string_view first, std::u32string_view second) {
  LongestMatchFinder finder(first, second);
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> pending{
      {0, first.size(), 0, second.size()}};
  std::vector<MatchingBlock> found;
  while (!pending.empty()) {
    const auto [first_low, first_high, second_low, second_high] = pending.back();
    pending.pop_back();
    const MatchingBlock block = finder.find(first_low, first_high, second_low, second_high);
    if (block.size == 0) continue;
    found.push_back(block);
    if (first_low < block.first_start && second_low < block.second_start) {
      pending.emplace_back(first_low, block.first_start, second_low, block.second_start);
    }
    if (block.first_start + block.size < first_high &&
        block.second_start + block.size < second_high) {
      pending.emplace_back(block.first_start + block.size, first_high,
                           block.second_start + block.size, second_high);
    }
  }
  // The stack yields the right-hand range first, so blocks arrive out of order, while the merge
  // below compares neighbours.
  std::sort(found.begin(), found.end(), [](const MatchingBlock& left, const MatchingBlock& right) {
    return std::tie(left.first_start, left.second_start) <
           std::tie(right.first_start, right.second_start);
  });
  std::vector<MatchingBlock> merged;
  for (const MatchingBlock& block : found) {
    // Blocks join only when they touch in both texts; a gap in either keeps them apart.
    if (!merged.empty() && merged.back().first_start + merged.back().size == block.first_start &&
        merged.back().second_start + merged.back().size == block.second_start) {
      merged.back().size += block.size;
    } else {
      merged.push_back(block);
    }
  }
  return merged;
}

double sequence_ratio(std::u32string_view first, std::u32string_view second) {
  const std::size_t total = first.size() + second.size();
  // Two empty texts count as equal, which also avoids dividing by zero.
  if (total == 0) return 1.0;
  std::size_t matched = 0;
  for (const MatchingBlock& block : matching_blocks(first, second)) matched += block.size;
  // "abcx" and "zabc" share 3 of 8 code points in total, so 2 * 3 / 8 = 0.75.
  return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

double sequence_ratio(std::string_view first, std::string_view second) {
  const std::u32string first_points = to_u32(first);
  const std::u32string second_points = to_u32(second);
  return sequence_ratio(std::u32string_view(first_points), std::u32string_view(second_points));
}

}  // namespace vellumor::text
