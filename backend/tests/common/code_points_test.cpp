#include "common/text/code_points.h"

#include <gtest/gtest.h>

namespace vellumor::text {
namespace {

TEST(CodePointsTest, CountsCodePointsAndEachInvalidByteOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    bool valid;
  };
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
      {"invalid byte inside an ascii word", "abcd\x80" "efghijkl", 13, false},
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

TEST(CodePointsTest, FindsTextAsStringViewFindDoes) {
  const std::string_view text = "笺舟笺舟a";
  for (std::string_view word : {"笺舟", "舟", "a", "", "舟笺舟a", "b", "笺舟笺舟ab"}) {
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
  EXPECT_EQ(to_utf8(char32_t{0x110000}), "\uFFFD");
}

TEST(CodePointsTest, SlicesLikePythonSlices) {
  struct Case {
    std::ptrdiff_t start;
    std::optional<std::ptrdiff_t> end;
    const char* expected;
  };
  const std::string text = "笺舟a😀c";  // five code points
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
