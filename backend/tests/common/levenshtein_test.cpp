/*
 * Checks levenshtein_distance against known pairs and against a simple table version kept here as
 * the reference. The random part matters most for long texts, where the bit-parallel form has to
 * carry results from one 64-bit word to the next.
 */
#include "common/text/levenshtein.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vellumor::text {
namespace {

// The textbook table, to check the bit-parallel form against.
std::size_t plain_distance(std::u32string_view first, std::u32string_view second) {
  // After round i, row[j] is the distance between the first i characters of first and the first j
  // of second. Row 0 is just j insertions.
  std::vector<std::size_t> row(second.size() + 1);
  for (std::size_t j = 0; j <= second.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= first.size(); ++i) {
    // Holds the previous round's row[j - 1], which the loop has already overwritten by the time it
    // is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= second.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of a deletion, an insertion, and a replacement that costs nothing when the
      // characters match.
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (first[i - 1] == second[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[second.size()];
}

TEST(LevenshteinTest, CountsEditsInCodePoints) {
  struct Case {
    const char* first;
    const char* second;
    std::size_t distance;
  };
  // "flaw" becomes "lawn" by dropping f and adding n. The emoji counts as one edit although it
  // takes four bytes.
  const Case kCases[] = {
      {"", "", 0},
      {"", "天色", 2},
      {"天色", "", 2},
      {"天色很暗。", "天色暗了。", 2},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"笺舟", "笺舟", 0},
      {"a😀b", "ab", 1},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(std::string(row.first) + " / " + row.second);
    EXPECT_EQ(levenshtein_distance(row.first, row.second), row.distance);
    // The distance must not depend on the order of the arguments.
    EXPECT_EQ(levenshtein_distance(row.second, row.first), row.distance);
  }
}

// Lengths around the 64-position word boundary and over several words, with a
// small alphabet so that matches are frequent.
TEST(LevenshteinTest, AgreesWithTheTableAcrossWordBoundaries) {
  std::mt19937 random(61);
  // 300 characters need five words. The second text has 0 to 319 characters, so it may be empty,
  // shorter or longer.
  const std::size_t kLengths[] = {1, 63, 64, 65, 127, 128, 129, 300};
  for (const std::size_t first_length : kLengths) {
    for (int round = 0; round < 6; ++round) {
      std::u32string first;
      std::u32string second;
      for (std::size_t k = 0; k < first_length; ++k) first.push_back(U'甲' + random() % 4);
      const std::size_t second_length = random() % 320;
      for (std::size_t k = 0; k < second_length; ++k) second.push_back(U'甲' + random() % 4);
      SCOPED_TRACE(std::to_string(first_length) + " vs " + std::to_string(second_length));
      EXPECT_EQ(levenshtein_distance(first, second), plain_distance(first, second));
    }
  }
}

}  // namespace
}  // namespace vellumor::text
