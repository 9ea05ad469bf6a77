/*
 * Tests counting, validation, searching, conversion and slicing of UTF-8 text by code point. Fixed
 * tables cover the known edge cases, and a randomized test compares the vector scans with the
 * plain ones. Throughout, an invalid byte counts as one unit, so lengths, slices and decoded text
 * agree even on broken input.
 */
#include "common/text/code_points.h"

#include <gtest/gtest.h>

#include <random>

#include "common/text/utf8_scan.h"

namespace vellumor::text {
namespace {

TEST(CodePointsTest, CountsCodePointsAndEachInvalidByteOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    bool valid;
  };
  // Each byte of a broken sequence counts separately: the cut character after six Chinese and
  // eight ASCII characters adds 2, giving 16. The literal with \x80 is split in two because a hex
  // escape would otherwise swallow the following "ef" as more digits.
  const Case kCases[] = {
      {"empty", "", 0, true},
      {"ascii", "abc", 3, true},
      {"cjk", "笺舟", 2, true},
      {"emoji outside the BMP", "a😀b", 3, true},
      {"lone invalid byte", "a\xff b", 4, false},
      {"truncated sequence", "\xe4\xb8", 2, false},
      {"overlong slash", "\xc0\xaf", 2, false},
      {"encoded surrogate", "\xed\xa0\x80", 3, false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 4, false},
      {"largest code point", "\xf4\x8f\xbf\xbf", 1, true},
      // Long runs take the word-at-a-time and three-byte fast paths.
      {"long ascii run then cjk", "abcdefghijklmnopq笺舟", 19, true},
      {"invalid byte inside an ascii word",
       "abcd\x80"
       "efghijkl",
       13, false},
      {"overlong three-byte form", "abcdefgh\xe0\x80\x80舟", 12, false},
      {"cut cjk after a long run", "笺舟笺舟笺舟abcdefgh\xe8\x88", 16, false},
      {"continuation bytes without a lead", "\x80\x80\x80\x80\x80\x80\x80\x80\x80", 9, false},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_point_length(row.text), row.length);
    EXPECT_EQ(to_u32(row.text).size(), row.length);
    EXPECT_EQ(is_valid_utf8(row.text), row.valid);
  }
}

// The block-at-a-time scans must answer as the byte-by-byte ones do on any
// input, in particular where a sequence crosses a 32-byte block, ends the
// text or is broken.
TEST(CodePointsTest, BlockScansAgreeWithByteScans) {
  // The fixed seed makes every run build the same texts, so a failure can be reproduced.
  std::mt19937 random(7);
  // Besides characters that need JSON escaping, these include the edges of the valid ranges:
  // U+0080, U+0800, U+D7FF just below the surrogates, and U+10FFFF.
  const char* const kPieces[] = {"a",
                                 "\"",
                                 "\\",
                                 "\n",
                                 "\x1f",
                                 "\x7f",
                                 "中",
                                 "文",
                                 "é",
                                 "😀",
                                 "\xe0\xa0\x80",
                                 "\xed\x9f\xbf",
                                 "\xf4\x8f\xbf\xbf",
                                 "\xc2\x80"};
  // Stray continuation bytes, lead bytes without their tail and bytes that never occur in UTF-8.
  // Neighbours may still combine into a valid sequence, such as e0 a0 80, so validity is computed,
  // not assumed from the round.
  const unsigned char kBad[] = {0x80, 0xbf, 0xc0, 0xc1, 0xe0, 0xed,
                                0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x90};
  int valid_cases = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 90);
    // Odd rounds join whole pieces only and are therefore valid UTF-8; even rounds may get bad
    // bytes or a cut end.
    const bool broken = round % 2 == 0;
    for (int k = 0; k < pieces; ++k) {
      if (broken && random() % 40 == 0) {
        text.push_back(static_cast<char>(kBad[random() % sizeof kBad]));
      } else {
        text += kPieces[random() % std::size(kPieces)];
      }
    }
    // The new size is below the old one, so at least one byte goes, possibly from the middle of a
    // character. The emptiness check also keeps the modulo from dividing by zero.
    if (broken && !text.empty() && random() % 3 == 0) text.resize(random() % text.size());
    // The cut above can leave an empty text, so emptiness is tested again before the modulo.
    const std::size_t from = text.empty() ? 0 : random() % text.size();

    // The switch outlives the call, so the plain results must be taken before it is turned back
    // on. Each round ends with vector instructions enabled, which is also the state later tests
    // find.
    scan::use_vector_instructions(false);
    const bool valid = scan::valid_utf8(text);
    const std::size_t escape = scan::find_json_escape(text, from);
    // Counting is only compared on valid text; the 0 for invalid text is a placeholder that no
    // assertion reads.
    const std::size_t count = valid ? scan::count_code_points(text) : 0;
    scan::use_vector_instructions(true);
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(scan::valid_utf8(text), valid);
    ASSERT_EQ(scan::valid_code_points(text),
              valid ? std::optional<std::size_t>(count) : std::nullopt);
    ASSERT_EQ(scan::find_json_escape(text, from), escape);
    if (valid) {
      ++valid_cases;
      ASSERT_EQ(scan::count_code_points(text), count);
      ASSERT_EQ(code_point_length(text), to_u32(text).size());
    }
  }
  // Guards against a generator change that leaves the counting checks almost unused: the odd
  // rounds alone supply 10000 valid texts.
  EXPECT_GT(valid_cases, 5000);
}

TEST(CodePointsTest, FindsTextAsStringViewFindDoes) {
  const std::string_view text = "笺舟笺舟a";
  for (std::string_view word : {"笺舟", "舟", "a", "", "舟笺舟a", "b", "笺舟笺舟ab"}) {
    // Offsets are bytes, so the search also starts inside characters: "舟" from 4 is found at 9.
    // The last offset lies one past the end, where even the empty word must give npos, while at
    // the end itself it matches.
    for (std::size_t from = 0; from <= text.size() + 1; ++from) {
      SCOPED_TRACE(std::string(word) + " from " + std::to_string(from));
      EXPECT_EQ(find_text(text, word, from), text.find(word, from));
    }
  }
}

TEST(CodePointsTest, DecodesAndEncodesRoundTrip) {
  EXPECT_EQ(to_u32("笺😀"), std::u32string(U"笺😀"));
  EXPECT_EQ(to_utf8(U"笺😀x"), "笺😀x");
  EXPECT_EQ(to_utf8(char32_t{0x1F600}), "\xf0\x9f\x98\x80");
  // Invalid input never throws: bad bytes and unpaired surrogates become U+FFFD.
  EXPECT_EQ(to_u32("a\xff"), std::u32string(U"a\uFFFD"));
  EXPECT_EQ(to_utf8(char32_t{0xD800}), "\uFFFD");
  // One past the largest code point, so it has no encoding and is replaced as well.
  EXPECT_EQ(to_utf8(char32_t{0x110000}), "\uFFFD");
}

TEST(CodePointsTest, SlicesLikePythonSlices) {
  struct Case {
    std::ptrdiff_t start;
    std::optional<std::ptrdiff_t> end;
    const char* expected;
  };
  const std::string text = "笺舟a😀c";  // five code points
  // Negative bounds count from the end and are then clamped: with five code points, -3 to -1 means
  // 2 to 4, and -100 becomes 0. Bounds that meet or cross give an empty string, as -1 to -2 does.
  const Case kCases[] = {
      {0, std::nullopt, "笺舟a😀c"},
      {1, 3, "舟a"},
      {3, 4, "😀"},
      {-2, std::nullopt, "😀c"},
      {0, -1, "笺舟a😀"},
      {-100, 2, "笺舟"},
      {-3, -1, "a😀"},
      {2, 100, "a😀c"},
      {5, 100, ""},
      {3, 1, ""},
      {-1, -2, ""},
      {0, 0, ""},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << row.start << ":" << (row.end ? std::to_string(*row.end) : "None"));
    EXPECT_EQ(slice(text, row.start, row.end), row.expected);
  }
  // An invalid byte is one unit and comes back unchanged.
  EXPECT_EQ(slice("a\xff舟", 1, 2), "\xff");
}

TEST(CodePointsTest, HeadAndTailCountCodePoints) {
  struct Case {
    std::size_t count;
    const char* head;
    const char* tail;
  };
  // A count beyond the three code points returns the whole text.
  const Case kCases[] = {
      {0, "", ""}, {1, "笺", "c"}, {2, "笺😀", "😀c"}, {3, "笺😀c", "笺😀c"}, {10, "笺😀c", "笺😀c"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.count);
    EXPECT_EQ(head("笺😀c", row.count), row.head);
    EXPECT_EQ(tail("笺😀c", row.count), row.tail);
  }
}

}  // namespace
}  // namespace vellumor::text
