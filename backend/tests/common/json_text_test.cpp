/*
 * Pins the exact text that the dump functions write, since literals are compared character by
 * character. The first test sets DumpOptions by hand; the later ones cover escaping, numbers and
 * key order, partly through the named forms, each of which stands for a fixed choice of options.
 * Binary values are the one kind shown to be refused.
 */
#include "common/json/json_text.h"

#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumor::json_text {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Key order differs from both insertion and sorted order, and the nested
// values cover every scalar kind.
ordered_json sample() {
  ordered_json value;
  value["z"] = ordered_json::array({1, 2.0, ordered_json{{"a", "笺😀"}}});
  value["a"] = ordered_json::object();
  value["b"] = ordered_json::array();
  return value;
}

TEST(JsonTextTest, WritesEachOptionCombination) {
  struct Case {
    const char* name;
    DumpOptions options;
    const char* text;
  };
  // An indent of 0 still puts each element on its own line, and with an indent no space follows
  // the comma, so compact then only removes the one after the colon. Empty containers stay {} and
  // [] at any indent. In the escaped row U+1F600 becomes a surrogate pair: less 0x10000 it is
  // 0xF600, whose upper ten bits give d83d and lower ten de00.
  const Case kCases[] = {
      {"default", {}, R"({"z": [1, 2.0, {"a": "笺😀"}], "a": {}, "b": []})"},
      {"compact", {.compact = true}, R"({"z":[1,2.0,{"a":"笺😀"}],"a":{},"b":[]})"},
      {"sorted", {.sort_keys = true}, R"({"a": {}, "b": [], "z": [1, 2.0, {"a": "笺😀"}]})"},
      {"escaped",
       {.ensure_ascii = true},
       R"({"z": [1, 2.0, {"a": "\u7b3a\ud83d\ude00"}], "a": {}, "b": []})"},
      {"indent 2",
       {.indent = 2},
       "{\n  \"z\": [\n    1,\n    2.0,\n    {\n      \"a\": \"笺😀\"\n    }\n  ],\n"
       "  \"a\": {},\n  \"b\": []\n}"},
      {"indent 0",
       {.indent = 0},
       "{\n\"z\": [\n1,\n2.0,\n{\n\"a\": \"笺😀\"\n}\n],\n\"a\": {},\n\"b\": []\n}"},
      {"indent compact",
       {.indent = 1, .compact = true},
       "{\n \"z\":[\n  1,\n  2.0,\n  {\n   \"a\":\"笺😀\"\n  }\n ],\n \"a\":{},\n \"b\":[]\n}"},
  };
  const ordered_json value = sample();
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dump(value, row.options), row.text);
  }
}

TEST(JsonTextTest, EscapesStringsLikeTheStoredData) {
  const json value = json::array({"笺😀\x7f\x01\b\f\n\r\t\"\\/"});
  // The two forms differ on 0x7f as well as on non-ASCII text: it is escaped here and left raw
  // below. The slash is escaped in neither.
  EXPECT_EQ(dump_escaped(value), R"(["\u7b3a\ud83d\ude00\u007f\u0001\b\f\n\r\t\"\\/"])");
  EXPECT_EQ(dump_unescaped(value), "[\"笺😀\x7f\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\"]");
  // A bad byte becomes U+FFFD rather than invalid output.
  EXPECT_EQ(dump_unescaped(json("a\xff")), "\"a\uFFFD\"");
  EXPECT_EQ(dump_escaped(json("a\xff")), R"("a\ufffd")");
}

TEST(JsonTextTest, WritesNumbersAsTheStoredFormatDoes) {
  // The library's dump would write null for NaN and the infinities; here they get names. The two
  // integer limits must come out digit for digit, which a detour through double would not allow.
  const json value = json::array({std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), 1e16, 1e-05, 100.0,
                                  -0.0, 0.1, std::numeric_limits<std::uint64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min(), true, nullptr});
  EXPECT_EQ(dump(value),
            "[NaN, Infinity, -Infinity, 1e+16, 1e-05, 100.0, -0.0, 0.1, 18446744073709551615, "
            "-9223372036854775808, true, null]");
}

TEST(JsonTextTest, SortsKeysByCodePoint) {
  // U+FF5E sorts before U+1F600 by code point, though not by UTF-16 units.
  ordered_json value;
  // In UTF-16 the emoji starts with the unit D83D, below FF5E, and would come first. UTF-8 bytes
  // agree with code points: EF sorts before F0.
  for (const char* key : {"é", "z", "😀", "A", "笺", "～"}) value[key] = 1;
  EXPECT_EQ(dump(value, {.sort_keys = true, .compact = true}),
            R"({"A":1,"z":1,"é":1,"笺":1,"～":1,"😀":1})");
  EXPECT_EQ(dump_canonical(value), R"({"A":1,"z":1,"é":1,"笺":1,"～":1,"😀":1})");
  // Sorted like the canonical form, but with spaces and ASCII escapes.
  EXPECT_EQ(dump_stable(value),
            R"({"A": 1, "z": 1, "\u00e9": 1, "\u7b3a": 1, "\uff5e": 1, "\ud83d\ude00": 1})");
  // Without sort_keys the ordered form keeps insertion order.
  EXPECT_EQ(dump_unescaped(value), R"({"é": 1, "z": 1, "😀": 1, "A": 1, "笺": 1, "～": 1})");
  // A plain json object is always in code-point order.
  EXPECT_EQ(dump_unescaped(json::parse(R"({"😀": 1, "～": 2})")), R"({"～": 2, "😀": 1})");
}

TEST(JsonTextTest, RejectsBinaryValues) {
  // The library can hold binary data, but JSON has no text for it.
  EXPECT_THROW(dump(json::binary({1, 2})), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::json_text
