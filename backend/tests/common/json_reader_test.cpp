/*
 * Holds the JSON reader to the behaviour of nlohmann::json, used here as the reference. Each text
 * goes through both parsers, for ordered and for sorted objects, and must end in the same value or
 * the same error; fixed cases cover the edges and a seeded generator supplies random trees and
 * damaged texts. The reader that refuses without throwing has its own test, because its depth
 * limit and its refusals differ from the library's.
 */
#include "common/json/json_reader.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/compact_dump.h"

namespace vellumor::json_read {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Equal values of equal types all the way down, keys in the same order, and
// floats with the same bits (-0.0 is not 0.0).
template <typename JsonType>
void expect_same_tree(const JsonType& got, const JsonType& want, const std::string& path = "$") {
  // Types are compared first because the library's == calls 1 and 1.0 equal. A failed ASSERT
  // leaves only this call, so callers further up the recursion carry on with their next member.
  ASSERT_EQ(got.type(), want.type()) << path;
  if (want.is_number_float()) {
    const double got_number = got.template get<double>();
    const double want_number = want.template get<double>();
    EXPECT_EQ(std::memcmp(&got_number, &want_number, sizeof(double)), 0) << path;
  } else if (want.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << path;
    // Both objects are walked in step. The size check above keeps got_member from running past its
    // end.
    auto got_member = got.items().begin();
    for (const auto& want_member : want.items()) {
      ASSERT_EQ(got_member.key(), want_member.key()) << path;
      expect_same_tree(got_member.value(), want_member.value(), path + "." + want_member.key());
      ++got_member;
    }
  } else if (want.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << path;
    for (std::size_t idx = 0; idx < want.size(); ++idx) {
      expect_same_tree(got[idx], want[idx], path + "[" + std::to_string(idx) + "]");
    }
  } else {
    EXPECT_EQ(got, want) << path;
  }
}

// What a parse ends in: the compact text of the value, or the exception's
// kind, message and byte position.
template <typename JsonType, typename Parse>
std::string outcome(Parse parse, const std::string& text, JsonType* value) {
  // When parse throws, the assignment never happens and *value keeps its null, so after a refusal
  // by both parsers the tree comparison simply sees two nulls. parse_error must be caught before
  // its base class exception, or the byte position would be lost; a number out of range, such as
  // 1e999, ends in the second handler.
  try {
    *value = parse(text);
    return "value " + json_text::dump_compact(*value);
  } catch (const nlohmann::json::parse_error& error) {
    return "parse_error " + std::to_string(error.byte) + " " + error.what();
  } catch (const nlohmann::json::exception& error) {
    return std::string("other ") + error.what();
  }
}

void expect_parsed_alike(const std::string& text) {
  SCOPED_TRACE(text);
  ordered_json fast;
  ordered_json library;
  const std::string fast_outcome = outcome(&parse_ordered, text, &fast);
  const std::string library_outcome =
      outcome([](const std::string& body) { return ordered_json::parse(body); }, text, &library);
  // A difference in outcome stops here, before the trees are compared, and leaves a fatal failure
  // that the random test looks for.
  ASSERT_EQ(fast_outcome, library_outcome);
  expect_same_tree(fast, library);

  // The same text again for the sorted object type, which has a parse function of its own.
  json fast_sorted;
  json library_sorted;
  ASSERT_EQ(
      outcome(&parse, text, &fast_sorted),
      outcome([](const std::string& body) { return json::parse(body); }, text, &library_sorted));
  expect_same_tree(fast_sorted, library_sorted);
}

TEST(JsonReaderTest, ReadsWhatTheLibraryReads) {
  // The integer rows sit on the edges of the number types: 18446744073709551615 is the largest
  // unsigned 64-bit value and -9223372036854775808 the smallest signed one, and the library reads
  // the next number beyond either as a float. The last row gives its length, 7, so that the zero
  // byte stays inside the text.
  const std::string kCases[] = {
      R"({"a":1,"b":[true,false,null],"c":"x"})",
      R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4E2d\ud83c\udf0a\u0000 end")",
      R"({"content":"第一章\n\n夜色沉沉，舟行江上。“走吧。”他说。\t🌊"})",
      "0",
      "-0",
      "1",
      "-1",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "1e-05",
      "0.1",
      "1e300",
      "-0.0",
      "1E+2",
      "2.5e-3",
      "1.5e-400",
      "[0,-0,0.0,-0.0,1.0]",
      R"({"a":1,"b":2,"a":{"x":[3]}})",
      R"({"z":{},"y":[],"x":{"":""}})",
      "{}",
      "[]",
      " { } ",
      "[ ]",
      "[[],{}]",
      " \t\r\n{ \"a\" :\t[ 1 ,2 ]\n,\"b\": null } \r\n",
      std::string(200, '[') + std::string(200, ']'),
      std::string(100, '[') + "{\"k\":" + std::string(50, '[') + "\"深\"" + std::string(50, ']') +
          "}" + std::string(100, ']'),
      "\xef\xbb\xbf{\"bom\":1}",
      // Everything below is refused; the library's own error must surface.
      "",
      "   ",
      "{\"a\":1} x",
      "{\"a\":1}}",
      "[1,]",
      "{\"a\":1,}",
      "{,}",
      "[1 2]",
      "{\"a\" 1}",
      "{a:1}",
      "tru",
      "nul",
      "True",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "2e",
      "1e+",
      "--1",
      "1e999",
      "[-1e999]",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800x")",
      R"("\u12")",
      R"("\x")",
      "\"a\x01b\"",
      "\"tab\tinside\"",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\x80\"",
      "\"\xe4\xb8\"",
      "\"\xe4\xb8",
      "\"unterminated",
      "[\"a\"",
      "{\"a\":",
      "nul\0l",
      std::string("[1,\0 2]", 7),
  };
  for (const std::string& text : kCases) expect_parsed_alike(text);
}

TEST(JsonReaderTest, TryParseRefusesWithoutThrowingPastTheDepthOrOnBadText) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // ASSERT, not EXPECT, since the next line dereferences the optional.
  ASSERT_TRUE(try_parse_ordered(nested(512), 512).has_value());
  EXPECT_EQ(*try_parse_ordered(nested(512), 512), ordered_json::parse(nested(512)));
  // Array, object, array: three levels, so a limit of 3 admits the text and a limit of 2 refuses
  // it.
  EXPECT_TRUE(try_parse_ordered("[{\"a\":[]}]", 3).has_value());
  EXPECT_FALSE(try_parse_ordered("[{\"a\":[]}]", 2).has_value());
  EXPECT_FALSE(try_parse_ordered(nested(513), 512).has_value());
  // The last text starts with a byte order mark. The library skips one, and the throwing reader
  // must do the same, but this function refuses it.
  for (const char* bad : {"", "[1,]", "\"\\ud800\"", "1e999", "\xef\xbb\xbf{}"}) {
    EXPECT_FALSE(try_parse_ordered(bad, 512).has_value()) << bad;
  }
}

// Random trees, written in the library's compact, ASCII-escaped and indented
// forms, then also cut and altered at random bytes: the fast paths and the
// library must agree on every one.
class RandomTrees {
 public:
  // The same seed gives the same sequence of draws, so a failing round can be repeated.
  explicit RandomTrees(unsigned seed) : random_(seed) {}

  ordered_json tree(int depth) {
    // Kinds 0 to 6 are scalars, 7 is an object and 8 an array. At depth 0 only the first seven can
    // be drawn, which ends the recursion.
    const int kind = pick(depth > 0 ? 9 : 7);
    switch (kind) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return static_cast<std::int64_t>(random_());
      case 3:
        // Shifting by 0 to 63 places spreads the numbers over every width from 64 bits down to
        // one; unshifted draws would nearly all be huge.
        return static_cast<std::uint64_t>(random_()) >> pick(64);
      case 4: {
        const double kNumbers[] = {0.0, -0.0, 0.1, 1e-05, 1e300, -2.5, 3.0, 1e22, 5e-324};
        if (pick(2) == 0) return kNumbers[pick(9)];
        std::uint64_t bits = random_();
        double number;
        std::memcpy(&number, &bits, sizeof number);
        // Random bits can form a NaN or an infinity, which the library dumps as null; the value
        // would then not come back from its own text.
        return std::isfinite(number) ? number : 0.5;
      }
      case 5:
      case 6:
        return text();
      case 7: {
        ordered_json object = ordered_json::object();
        // text() can repeat a key, in which case the later value replaces the earlier one and the
        // object has fewer members than count.
        for (int count = pick(5); count > 0; --count) object[text()] = tree(depth - 1);
        return object;
      }
      default: {
        ordered_json array = ordered_json::array();
        for (int count = pick(5); count > 0; --count) array.push_back(tree(depth - 1));
        return array;
      }
    }
  }

  // `text` with a few bytes cut, doubled or replaced.
  std::string altered(std::string text) {
    const char kBytes[] = {'"', '\\', ',', ':', '[', ']', '{',    '}',
                           ' ', 'u',  '0', '-', 'e', '.', '\x01', '\xff'};
    // One to three changes. The emptiness check comes before each one because the position is
    // drawn modulo the size, which must not be zero. Positions are bytes, so a change may split a
    // multi-byte character and leave invalid UTF-8.
    for (int count = 1 + pick(3); count > 0 && !text.empty(); --count) {
      const std::size_t at = random_() % text.size();
      switch (pick(3)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, text[at]);
          break;
        default:
          text[at] = kBytes[pick(sizeof kBytes)];
      }
    }
    return text;
  }

  // Gives 0 to below - 1; below must be greater than zero.
  int pick(int below) { return static_cast<int>(random_() % static_cast<unsigned>(below)); }

 private:
  std::string text() {
    const char* kPieces[] = {"a",  "Zq",   "0",    " ",    "\"", "\\", "/", "\n",
                             "\t", "\x01", "\x7f", "中文", "，", "🌊",  "é"};
    std::string out;
    for (int count = pick(12); count > 0; --count)
      out += kPieces[pick(sizeof kPieces / sizeof *kPieces)];
    // One text in four ends in up to 39 plain letters and then a three-byte character, so that
    // long ASCII runs meet a multi-byte sequence at varying offsets.
    if (pick(4) == 0) out += std::string(pick(40), 'x') + "章";
    return out;
  }

  std::mt19937_64 random_;
};

TEST(JsonReaderTest, AgreesWithTheLibraryOnRandomTexts) {
  RandomTrees trees(20261215);
  for (int round = 0; round < 1500; ++round) {
    const ordered_json value = trees.tree(4);
    // The compact writer is checked first, because outcome() uses it to describe parsed values.
    ASSERT_EQ(json_text::dump_compact(value),
              value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    // Compact, ASCII-escaped, and indented by 0, 1 or 2; an indent of 0 still breaks lines. The
    // strict dump() does not throw here because text() joins whole characters only.
    const std::string forms[] = {value.dump(), value.dump(-1, ' ', true),
                                 value.dump(trees.pick(3))};
    for (const std::string& text : forms) {
      expect_parsed_alike(text);
      // The altered text need not be valid: two equal refusals count as agreement.
      expect_parsed_alike(trees.altered(text));
      // An ASSERT inside the helper returns from the helper alone; without this check the loops
      // would go on after a failure.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vellumor::json_read
