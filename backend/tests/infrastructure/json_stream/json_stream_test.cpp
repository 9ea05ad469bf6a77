/*
 * Reads JSON that is still arriving from a stream: whole objects once their brace closes, string
 * fields already finished, and the one string still being written. The scanners work on the text
 * gathered so far and answer with an empty optional when what they look for is absent or
 * unfinished. Positions count code points, not bytes, so a result can be passed from one scanner
 * to the next even when Chinese text comes before it.
 */
#include "infrastructure/json_stream/json_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vellumor::json_stream {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Tail = std::optional<std::pair<std::string, std::string>>;

TEST(JsonStreamBufferTest, AppendsNonEmptyChunks) {
  JsonStreamBuffer buffer;
  buffer.feed("{\"a\"");
  buffer.feed("");
  buffer.feed(": 1}");
  EXPECT_EQ(buffer.text, "{\"a\": 1}");
}

TEST(ScanBalancedBraceEndTest, IgnoresBracesInsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t brace_pos;
    std::optional<std::size_t> expected;
  };
  // The expected value is the position just after the closing brace. In the first row the object
  // fills positions 0 to 9, so the answer is 10; the brace at 7 lies inside a string and does not
  // count.
  const Case kCases[] = {
      {"brace in a string", R"({"a": "}"} tail)", 0, 10},
      {"escaped quote before a brace", R"({"a": "\"}"} x)", 0, 12},
      {"escaped backslash then quote", R"({"a": "\\"})", 0, 11},
      {"nested", R"(x{"a": {"b": {}}})", 1, 17},
      {"positions count code points", "雪{\"名\": \"夜\"}", 1, 11},
      {"not a brace", R"({"a": 1})", 1, std::nullopt},
      {"outside the text", "{}", 5, std::nullopt},
      {"still being written", R"({"a": {"b": 1})", 0, std::nullopt},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scan_balanced_brace_end(row.text, row.brace_pos), row.expected);
  }
}

TEST(TryParseJsonObjectTest, ParsesOnlyClosedValidObjects) {
  // This object is closed, but its trailing comma makes it invalid JSON; the next one is not
  // closed.
  EXPECT_FALSE(try_parse_json_object(R"({"a": 1,})", 0).has_value());
  EXPECT_FALSE(try_parse_json_object(R"({"a": 1)", 0).has_value());
  const std::string text = "前文{\"名\": \"夜\", \"n\": [1]}后";
  // The two characters before the object take positions 0 and 1. The object is 20 characters long,
  // so its end is 22.
  const auto parsed = try_parse_json_object(text, 2);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, nlohmann::ordered_json::parse(R"({"名":"夜","n":[1]})"));
  EXPECT_EQ(parsed->second, 22u);
}

TEST(FindKeyObjectBraceStartTest, FindsTheObjectOfAKey) {
  // The key is present, but its value is a string, so there is no brace to report.
  EXPECT_EQ(find_key_object_brace_start(R"({"core_rules": "none"})", "core_rules"), std::nullopt);
  const std::string text = "{\"世界\": 1, \"core_rules\" \n :\u3000\n {\"x\": 1}}";
  // Line breaks and the ideographic space U+3000 may stand around the colon, though JSON itself
  // does not count U+3000 as whitespace.
  EXPECT_EQ(find_key_object_brace_start(text, "core_rules"), 29u);
  // The key is literal text, not a pattern.
  EXPECT_EQ(find_key_object_brace_start(R"({"a.b": {}})", "a.b"), 8u);
  EXPECT_EQ(find_key_object_brace_start(R"({"axb": {}})", "a.b"), std::nullopt);
}

TEST(StringFieldsTest, SeparatesClosedPairsFromTheOpenTail) {
  // The text stops inside the summary. The finished title is a complete field, the number is
  // passed over because it is no string, and the tail comes back with its escaped quote already
  // decoded.
  const std::string writing = R"({"title": "雪夜", "count": 3, "summary": "他说\"走)";
  EXPECT_EQ(extract_complete_string_fields(writing), (Fields{{"title", "雪夜"}}));
  EXPECT_EQ(extract_streaming_tail_string_field(writing), (Tail{{"summary", "他说\"走"}}));

  const std::string closed = writing + R"(吧"})";
  EXPECT_EQ(extract_complete_string_fields(closed),
            (Fields{{"title", "雪夜"}, {"summary", "他说\"走吧"}}));
  EXPECT_EQ(extract_streaming_tail_string_field(closed), std::nullopt);
}

// Pairs inside nested objects count like outer ones, so the inner a replaces the outer value. Of
// the escapes, \t and \n are decoded, while \/ keeps its backslash.
TEST(StringFieldsTest, HandlesEscapesRepeatsAndCutOffs) {
  // A value holding an escaped backslash and the letter n.
  EXPECT_EQ(extract_complete_string_fields(R"({"p": "a\\n", "q": "x\ty\n\/"})"),
            (Fields{{"p", "a\\n"}, {"q", "x\ty\n\\/"}}));
  // A later pair replaces the value; the key keeps its first place.
  EXPECT_EQ(extract_complete_string_fields(R"({"a": "1", "b": "2", "inner": {"a": "3"}})"),
            (Fields{{"a", "3"}, {"b", "2"}}));
  // Cut inside an escape: no tail yet.
  EXPECT_EQ(extract_streaming_tail_string_field("{\"a\": \"x\\"), std::nullopt);
  // The same key already closed earlier.
  EXPECT_EQ(extract_streaming_tail_string_field(R"({"a": "1", "n": {"a": "2)"), std::nullopt);
  // Keys of any script.
  EXPECT_EQ(extract_streaming_tail_string_field(R"({"标题": "雪)"), (Tail{{"标题", "雪"}}));
  // A number at the end of the text gives no tail, as a tail is an open string.
  EXPECT_EQ(extract_streaming_tail_string_field(R"({"a": 1)"), std::nullopt);
}

}  // namespace
}  // namespace vellumor::json_stream
