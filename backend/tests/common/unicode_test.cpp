/*
 * Checks text helpers that work on UTF-8: blanks and stripping, case mapping, splitting and
 * joining, replacing and searching, and sorting single code points into digits and CJK ideographs.
 * Tables pair an input with its expected results, often for several related functions at once. The
 * inputs mix ASCII with multi-byte characters, and in places broken bytes, so that a helper
 * working on single bytes where it needs whole characters would fail.
 */
#include "common/text/unicode.h"

#include <gtest/gtest.h>

namespace vellumor::text {
namespace {

using Pieces = std::vector<std::string>;

TEST(UnicodeTest, SpaceIsUnicodeWhiteSpacePlusInformationSeparators) {
  const char32_t kSpaces[] = {U' ', U'\t', U'\n', U'\r',  0x0B,   0x0C,   0x1C,
                              0x1F, 0x85,  0xA0,  0x2000, 0x2028, 0x202F, 0x3000};
  for (char32_t code_point : kSpaces) {
    // The cast makes the trace print a number, as char32_t has no usable output to a narrow stream
    // in C++20.
    SCOPED_TRACE(static_cast<unsigned>(code_point));
    EXPECT_TRUE(is_space(code_point));
  }
  // Zero-width space and the byte-order mark are format characters, not blanks.
  const char32_t kNotSpaces[] = {U'a', U'笺', 0x200B, 0xFEFF, 0x00};
  for (char32_t code_point : kNotSpaces) {
    SCOPED_TRACE(static_cast<unsigned>(code_point));
    EXPECT_FALSE(is_space(code_point));
  }
}

TEST(UnicodeTest, StripsUnicodeBlanks) {
  struct Case {
    const char* text;
    const char* both;
    const char* left;
    const char* right;
  };
  const Case kCases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"\u3000 笺舟\x1c\u00a0\n", "笺舟", "笺舟\x1c\u00a0\n", "\u3000 笺舟"},
      {"\u200b笺 ", "\u200b笺", "\u200b笺 ", "\u200b笺"},
      {" a b ", "a b", "a b ", " a b"},
      // Invalid bytes at the end are code points of their own (U+FFFD), kept.
      {"笺\xe8\x88 ", "笺\xe8\x88", "笺\xe8\x88 ", "笺\xe8\x88"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"舟\x80 \u3000", "舟\x80", "舟\x80 \u3000", "舟\x80"},
      {"\xe3\x80 ", "\xe3\x80", "\xe3\x80 ", "\xe3\x80"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(strip(row.text), row.both);
    EXPECT_EQ(lstrip(row.text), row.left);
    EXPECT_EQ(rstrip(row.text), row.right);
    // Ties the two functions together: a text is blank exactly when stripping leaves nothing,
    // which includes the empty text.
    EXPECT_EQ(is_blank(row.text), std::string(row.both).empty());
  }
  // The second argument is a set of whole characters, not a prefix or suffix: their order here
  // differs from that in the text.
  EXPECT_EQ(strip_chars("“《笺舟》”", "《》“”"), "笺舟");
  // Stripping stops at the first character outside the set, so the inner "x" stays.
  EXPECT_EQ(strip_chars("xxaxbxx", "x"), "axb");
  EXPECT_EQ(strip_chars("abc", ""), "abc");
}

TEST(UnicodeTest, MapsCaseWithFullMappings) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
    const char* folded;
  };
  // Results may be longer than the input: "ß" becomes "SS". Folding also turns the final "ς" into
  // "σ", so both forms of sigma compare equal, which lowering alone would not give.
  const Case kCases[] = {
      {"Hello", "hello", "HELLO", "hello"},
      {"straße", "straße", "STRASSE", "strasse"},
      // Final sigma lowers to ς at a word end.
      {"ΣΑΣ ὈΔΥΣΣΕΎΣ", "σας ὀδυσσεύς", "ΣΑΣ ὈΔΥΣΣΕΎΣ", "σασ ὀδυσσεύσ"},
      {"İ", "i\u0307", "İ", "i\u0307"},
      {"ﬁ笺", "ﬁ笺", "FI笺", "fi笺"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(to_lower(row.text), row.lower);
    EXPECT_EQ(to_upper(row.text), row.upper);
    EXPECT_EQ(casefold(row.text), row.folded);
  }
  // Only A to Z and a to z change here; "Ä" keeps its case.
  EXPECT_EQ(ascii_lower("Content-TYPE Ä"), "content-type Ä");
  EXPECT_EQ(ascii_upper("draft ä"), "DRAFT ä");
}

TEST(UnicodeTest, SplitsLikePython) {
  // The literal is broken before "e" because a hex escape takes every hex digit that follows, and
  // "\x1fe" would be read as one escape.
  EXPECT_EQ(split_whitespace("  a\u3000b  c\td\x1f"
                             "e\n"),
            (Pieces{"a", "b", "c", "d", "e"}));
  // Splitting at blanks gives no empty pieces, so a blank text yields an empty list. Splitting at
  // a separator keeps them: "" gives one empty piece and "," gives two.
  EXPECT_EQ(split_whitespace(" \t "), Pieces{});
  EXPECT_EQ(split_whitespace("笺舟"), Pieces{"笺舟"});

  struct Case {
    const char* text;
    const char* separator;
    Pieces pieces;
  };
  const Case kCases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},           {",", ",", {"", ""}},   {"", ",", {""}},
      {"第一章——第二章", "——", {"第一章", "第二章"}}, {"abc", "::", {"abc"}},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(split(row.text, row.separator), row.pieces);
    // Joining with the same separator must restore the text, which works only because empty pieces
    // are kept.
    EXPECT_EQ(join(row.pieces, row.separator), row.text);
  }
}

TEST(UnicodeTest, ReplacesAndMatchesBytes) {
  EXPECT_EQ(replace_all("笺舟 笺舟", "舟", "船"), "笺船 笺船");
  // The scan goes left to right without overlap: the first "aa" becomes "b" and the single "a"
  // left over stays.
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  // An empty search text matches nothing, so the input comes back unchanged.
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_TRUE(starts_with("笺舟", "笺"));
  EXPECT_FALSE(starts_with("笺", "笺舟"));
  EXPECT_TRUE(ends_with("chapter.md", ".md"));
  EXPECT_FALSE(ends_with("md", ".md"));
  EXPECT_TRUE(contains_any("青岚山门", {"城", "山门"}));
  EXPECT_FALSE(contains_any("青岚山门", {"城", "殿"}));
  EXPECT_FALSE(contains_any("青岚山门", {}));
  // An empty needle is found even in an empty text, whereas an empty list of needles finds
  // nothing.
  EXPECT_TRUE(contains_any("", {""}));
}

TEST(UnicodeTest, ReadsDigitsOfAnyScriptAndCjkRange) {
  struct Case {
    char32_t code_point;
    int value;
  };
  // Only decimal digits have a value. The numeral "三" and superscript two stand for numbers but
  // give -1, like a letter.
  const Case kCases[] = {{U'0', 0},   {U'9', 9},   {0x0663, 3},  // Arabic-Indic three
                         {0xFF12, 2}, {U'三', -1}, {U'a', -1},  {0x00B2, -1}};  // superscript two
  for (const Case& row : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(row.code_point));
    EXPECT_EQ(digit_value(row.code_point), row.value);
  }
  // Both ends of the range, 4E00 and 9FFF, belong to it.
  EXPECT_TRUE(is_cjk_ideograph(0x4E00));
  EXPECT_TRUE(is_cjk_ideograph(0x9FFF));
  EXPECT_FALSE(is_cjk_ideograph(0x3400));  // extension A lies outside the counted range
  EXPECT_FALSE(is_cjk_ideograph(0xA000));
  EXPECT_FALSE(is_cjk_ideograph(U'，'));
}

}  // namespace
}  // namespace vellumor::text
