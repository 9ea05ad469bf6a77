#include "common/text/levenshtein.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/text/code_points.h"

namespace vellumor::text {

namespace {

// Per character of the pattern, the words of the bit mask of its positions.
class PositionMasks {
 public:
  PositionMasks(std::u32string_view pattern, std::size_t word_count) : word_count_(word_count) {
    for (std::size_t index = 0; index < pattern.size(); ++index) {
      auto [slot, inserted] = masks_.try_emplace(pattern[index]);
      if (inserted) slot->second.assign(word_count_, 0);
      slot->second[index / 64] |= std::uint64_t{1} << (index % 64);
    }
  }

  // The masks of `code_point`, or nullptr when the pattern lacks it.
  const std::vector<std::uint64_t>* find(char32_t code_point) const {
    const auto found = masks_.find(code_point);
    return found == masks_.end() ? nullptr : &found->second;
  }

 private:
  std::size_t word_count_;
  std::unordered_map<char32_t, std::vector<std::uint64_t>> masks_;
};

}  // namespace

// Myers' bit-vector algorithm in Hyyrö's block form: each column of the
// dynamic-programming table is kept as vertical +1 / -1 deltas, one bit per
// pattern position; a block hands its bottom horizontal delta to the next
// block as the carry that Myers' "hin" stands for.
std::size_t levenshtein_distance(std::u32string_view first, std::u32string_view second) {
  std::u32string_view pattern = first.size() <= second.size() ? first : second;
  std::u32string_view text = first.size() <= second.size() ? second : first;
  if (pattern.empty()) return text.size();

  const std::size_t word_count = (pattern.size() + 63) / 64;
  const PositionMasks masks(pattern, word_count);
  const std::uint64_t last_bit = std::uint64_t{1} << ((pattern.size() - 1) % 64);
  std::vector<std::uint64_t> positive(word_count, ~std::uint64_t{0});
  std::vector<std::uint64_t> negative(word_count, 0);
  std::size_t distance = pattern.size();

  for (const char32_t code_point : text) {
    const std::vector<std::uint64_t>* match = masks.find(code_point);
    std::uint64_t carry_positive = 1;  // the top row grows by one per column
    std::uint64_t carry_negative = 0;
    for (std::size_t word = 0; word < word_count; ++word) {
      const std::uint64_t equal = match != nullptr ? (*match)[word] : 0;
      const std::uint64_t vertical_positive = positive[word];
      const std::uint64_t vertical_negative = negative[word];
      const std::uint64_t x = equal | carry_negative;
      const std::uint64_t diagonal_zero =
          (((x & vertical_positive) + vertical_positive) ^ vertical_positive) | x |
          vertical_negative;
      std::uint64_t horizontal_positive = vertical_negative | ~(diagonal_zero | vertical_positive);
      std::uint64_t horizontal_negative = diagonal_zero & vertical_positive;
      const std::uint64_t in_positive = carry_positive;
      const std::uint64_t in_negative = carry_negative;
      if (word + 1 < word_count) {
        carry_positive = horizontal_positive >> 63;
        carry_negative = horizontal_negative >> 63;
      } else {
        carry_positive = (horizontal_positive & last_bit) != 0 ? 1 : 0;
        carry_negative = (horizontal_negative & last_bit) != 0 ? 1 : 0;
      }
      horizontal_positive = (horizontal_positive << 1) | in_positive;
      horizontal_negative = (horizontal_negative << 1) | in_negative;
      positive[word] = horizontal_negative | ~(diagonal_zero | horizontal_positive);
      negative[word] = horizontal_positive & diagonal_zero;
    }
    distance = distance + carry_positive - carry_negative;
  }
  return distance;
}

std::size_t levenshtein_distance(std::string_view first, std::string_view second) {
  const std::u32string first_points = to_u32(first);
  const std::u32string second_points = to_u32(second);
  return levenshtein_distance(std::u32string_view(first_points),
                              std::u32string_view(second_points));
}

}  // namespace vellumor::text
