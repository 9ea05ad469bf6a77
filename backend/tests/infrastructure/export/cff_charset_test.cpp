// The CIDs a PDF page names the glyphs of a CID-keyed CFF program by: a
// wrong one shows another glyph, while the text still copies right.
#include "infrastructure/export/cff_charset.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vellumor::exporting {
namespace {

std::string card16(unsigned value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}
std::string int32_operand(unsigned value) {
  return std::string(1, '\x1d') + card16(value >> 16) + card16(value & 0xFFFF);
}

// A program of four glyphs with `charset` (its format byte first), CID-keyed
// when `cid_keyed`.
std::string program(const std::string& charset, bool cid_keyed = true) {
  constexpr unsigned kCharStrings = 32;  // where the Top DICT INDEX ends
  constexpr unsigned kCharset = 44;      // after the four charstrings
  std::string dict =
      cid_keyed ? std::string("\x8b\x8b\x8b\x0c\x1e") : std::string("\x8b\x8b\x8b\x8b\x8b");
  dict += int32_operand(kCharset) + "\x0f" + int32_operand(kCharStrings) + "\x11";
  std::string cff("\x01\x00\x04\x01", 4);   // header
  cff += card16(1) + "\x01\x01\x02" + "A";  // Name INDEX
  cff += card16(1) + "\x01\x01" + std::string(1, static_cast<char>(1 + dict.size())) +
         dict;                                                         // Top DICT INDEX
  cff += card16(4) + "\x01\x01\x02\x03\x04\x05" + "\x0e\x0e\x0e\x0e";  // CharStrings INDEX
  return cff + charset;
}

TEST(CffCharsetTest, GivesEachGlyphTheCidOfItsCharset) {
  struct Case {
    const char* name;
    std::string charset;
    std::vector<std::uint16_t> cids;
  };
  const Case kCases[] = {
      {"a CID per glyph",
       std::string(1, '\0') + card16(7) + card16(3) + card16(100),
       {0, 7, 3, 100}},
      {"ranges counted in bytes",
       "\x01" + card16(10) + "\x01" + card16(5) + std::string(1, '\0'),
       {0, 10, 11, 5}},
      {"a range counted in two bytes", "\x02" + card16(300) + card16(2), {0, 300, 301, 302}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto cids = cff_glyph_cids(program(c.charset));
    ASSERT_TRUE(cids.has_value());
    EXPECT_EQ(*cids, c.cids);
  }
}

TEST(CffCharsetTest, AProgramThatNamesItsGlyphsHasNoCidsAndADamagedOneIsRefused) {
  EXPECT_FALSE(cff_glyph_cids(program("\x02" + card16(300) + card16(2), false)).has_value());
  EXPECT_THROW(cff_glyph_cids(program(std::string(1, '\0') + card16(7))),
               std::runtime_error);                                               // cut short
  EXPECT_THROW(cff_glyph_cids(program("\x05" + card16(1))), std::runtime_error);  // no such format
  EXPECT_THROW(cff_glyph_cids(program("").substr(0, 20)), std::runtime_error);
}

}  // namespace
}  // namespace vellumor::exporting
