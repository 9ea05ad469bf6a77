/*
 * Compares append_json_string with the library's own dump of the same text, byte for byte. One
 * test uses whole texts with valid and broken UTF-8, the other moves a single special character
 * through a run of ASCII.
 */
#include "common/json/json_string_writer.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumor::json_text {
namespace {

// The replace handler writes U+FFFD for bad bytes, where the default handler would throw.
std::string library_dump(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonStringWriterTest, WritesWhatTheReplacingDumpWrites) {
  const std::string kCases[] = {
      "",
      "plain ascii longer than one word of eight bytes",
      "夜色沉沉，舟行江上。“走吧。”",
      "\xe0\xa4\x85 \xed\x9f\xbf 🌊 \xef\xbf\xbd",  // E0 and ED forms at their edges, four bytes,
                                                   // U+FFFD
      "abc\xed\xa0\x80xyz",                        // an encoded surrogate is replaced
      "abcdefgh\xe0\x80\x80",                      // an overlong form after a full word
      "tail cut \xe8\x88",
  };
  for (const std::string& text : kCases) {
    SCOPED_TRACE(text);
    // The leading "x" shows that the writer appends and leaves earlier content alone.
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + library_dump(text));
  }
}

TEST(JsonStringWriterTest, EscapesAtEveryPlaceOfAnAsciiWord) {
  for (const char special : {'"', '\\', '\n', '\t', '\x01', '\x1f', '\x7f'}) {
    // 17 characters make two words of eight bytes and one byte over, so each place in a word and
    // the tail is tried.
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(17, 'a');
      text[at] = special;
      SCOPED_TRACE(static_cast<int>(special));
      SCOPED_TRACE(at);
      std::string out;
      append_json_string(out, text);
      EXPECT_EQ(out, library_dump(text));
    }
  }
}

}  // namespace
}  // namespace vellumor::json_text
