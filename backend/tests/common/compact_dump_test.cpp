/*
 * Holds dump_compact and append_compact to the output of the JSON library's own dump, for both
 * key-ordered and insertion-ordered values. Expected texts come from library_dump instead of being
 * written by hand, so the tests follow the library's format.
 */
#include "common/json/compact_dump.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumor::json_text {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <typename JsonType>
std::string library_dump(const JsonType& value) {
  // An indent of -1 keeps everything on one line, false leaves non-ASCII text unescaped, and
  // replace turns invalid UTF-8 into U+FFFD where the default handler would throw.
  return value.dump(-1, ' ', false, JsonType::error_handler_t::replace);
}

TEST(CompactDumpTest, WritesWhatTheReplacingDumpWrites) {
  const double kInfinity = std::numeric_limits<double>::infinity();
  // Includes values JSON cannot express: the library writes NaN and infinities as null, and binary
  // data as an object with bytes and subtype.
  const ordered_json kCases[] = {
      nullptr,
      true,
      false,
      0,
      -0,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.0,
      -0.0,
      0.1,
      1e-05,
      1e300,
      -1.5e-300,
      5e-324,
      123456789012345680000.0,
      std::nan(""),
      kInfinity,
      -kInfinity,
      "",
      "引号\"反斜杠\\换行\n制表\t\x01\x1f\x7f",
      "bad \xff byte, encoded surrogate \xed\xa0\x80, cut \xe4\xb8",
      ordered_json::object(),
      ordered_json::array(),
      ordered_json::array({ordered_json::object(), ordered_json::array(), nullptr, 1, "x"}),
      ordered_json{{"z", 1}, {"章节", "夜色沉沉，舟行江上。"}, {"a", {{"\xff", -2.5}}}},
      ordered_json::binary({1, 2, 3}, 7),
      ordered_json{{"data", ordered_json::binary({0xff})}, {"after", "x"}},
  };
  for (const ordered_json& value : kCases) {
    const std::string expected = library_dump(value);
    SCOPED_TRACE(expected);
    EXPECT_EQ(dump_compact(value), expected);
    // Converting to json sorts the keys, so the expected text has to be produced anew.
    const json sorted = value;
    EXPECT_EQ(dump_compact(sorted), library_dump(sorted));
    // The prefix shows that appending keeps what the string already holds.
    std::string appended = "data: ";
    append_compact(appended, value);
    EXPECT_EQ(appended, "data: " + expected);
  }
}

}  // namespace
}  // namespace vellumor::json_text
