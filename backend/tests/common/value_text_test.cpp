#include "common/text/value_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumor::text {
namespace {

using nlohmann::json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ValueTextTest, FloatTextIsShortestRoundTripWithPointZero) {
  struct Case {
    double value;
    const char* text;
  };
  const Case kCases[] = {
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {2.5e-07, "2.5e-07"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e15, "1000000000000000.0"},
      {1e22, "1e+22"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNan, "nan"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(float_text(row.value), row.text);
  }
}

TEST(ValueTextTest, ReprQuotesValuesAsMessagesShowThem) {
  struct Case {
    json value;
    const char* text;
  };
  const Case kCases[] = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {-42, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {100.0, "100.0"},
      {"a", "'a'"},
      {json::array({"a", "b"}), "['a', 'b']"},
      {json::array(), "[]"},
      {json::object(), "{}"},
      {{{"k", 1}}, "{'k': 1}"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' \"", "'both \\' \"'"},
      {"tab\there\n\r\\", "'tab\\there\\n\\r\\\\'"},
      {std::string("\x7f\x00\x1b", 3), "'\\x7f\\x00\\x1b'"},
      // Printable non-ASCII stays; blanks, format and private-use characters are escaped.
      {"笺😀\u00a0\u3000\u200b\ufeff\ue000\U000e0001",
       "'笺😀\\xa0\\u3000\\u200b\\ufeff\\ue000\\U000e0001'"},
      {"a\xff", "'a\uFFFD'"},
      {{{"outer", {{"it's", json::array({"x", 1.5, nullptr, "say \"no\""})}}}},
       "{'outer': {\"it's\": ['x', 1.5, None, 'say \"no\"']}}"},
      {json::binary({0x61, 0x27, 0x00, 0xff}), "b\"a'\\x00\\xff\""},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(repr(row.value), row.text);
  }
}

TEST(ValueTextTest, StrIsPlainForStringsOnly) {
  EXPECT_EQ(str(json("it's 笺")), "it's 笺");
  EXPECT_EQ(str(json::array({"a"})), "['a']");
  EXPECT_EQ(str(json(2.0)), "2.0");
  EXPECT_EQ(str(json(nullptr)), "None");
}

TEST(ValueTextTest, ReprKeepsInsertionOrderOfOrderedObjects) {
  nlohmann::ordered_json value;
  value["z"] = 1;
  value["a"] = nlohmann::ordered_json::array({"b"});
  EXPECT_EQ(repr(value), "{'z': 1, 'a': ['b']}");
  EXPECT_EQ(str(nlohmann::ordered_json("x")), "x");
}

TEST(ValueTextTest, LooseTruthiness) {
  const json kFalse[] = {nullptr, false, 0, 0u, 0.0, -0.0, "", json::array(), json::object()};
  for (const json& value : kFalse) {
    SCOPED_TRACE(value.dump());
    EXPECT_FALSE(is_truthy(value));
  }
  const json kTrue[] = {
      true, 1, -1, 0.5, kNan, " ", "0", "false", json::array({0}), {{"a", nullptr}}};
  for (const json& value : kTrue) {
    SCOPED_TRACE(value.dump());
    EXPECT_TRUE(is_truthy(value));
  }
}

TEST(ValueTextTest, EnvironmentSwitchTruthiness) {
  struct Case {
    const char* text;
    bool on;
  };
  const Case kCases[] = {{"1", true},          {"yes", true},    {" TRUE\n", true}, {"Yes", true},
                         {"\u3000true", true}, {"", false},      {"0", false},      {"on", false},
                         {"y", false},         {"true1", false}, {"t rue", false}};
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_truthy_text(row.text), row.on);
  }
}

TEST(ValueTextTest, RoundsHalfToEvenOnTheExactValue) {
  struct Case {
    double value;
    int digits;
    double expected;
  };
  const Case kCases[] = {
      {2.675, 2, 2.67},  // binary value lies just below the half
      {1.0005, 3, 1.0},     {0.5, 0, 0.0},        {1.5, 0, 2.0},
      {2.5, 0, 2.0},        {-2.5, 0, -2.0},      {0.125, 2, 0.12},  // exact tie
      {0.375, 2, 0.38},     {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
      {1250.1, -2, 1300.0},  // a fraction breaks the tie upwards
      {15.0, -1, 20.0},     {5.0, -1, 0.0},       {999.0, -1, 1000.0},
      {123.456, -5, 0.0},   {1e300, 2, 1e300},    {0.3, 400, 0.3},
      {7.0, -400, 0.0},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(::testing::Message() << row.value << " @" << row.digits);
    EXPECT_EQ(round_half_even(row.value, row.digits), row.expected);
  }
  EXPECT_TRUE(std::signbit(round_half_even(-0.4)));
  EXPECT_TRUE(std::isnan(round_half_even(kNan, 2)));
  EXPECT_EQ(round_half_even(-kInf, 2), -kInf);
}

TEST(ValueTextTest, GroupsThousands) {
  struct IntCase {
    std::int64_t value;
    const char* text;
  };
  const IntCase kInts[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1000, "-1,000"},
      {1234567, "1,234,567"},
      {-123456, "-123,456"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"}};
  for (const IntCase& row : kInts) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(thousands(row.value), row.text);
  }
  struct FloatCase {
    double value;
    int decimals;
    const char* text;
  };
  const FloatCase kFloats[] = {
      {1234.5, 1, "1,234.5"},   {1234.55, 1, "1,234.5"}, {1234567.891, 2, "1,234,567.89"},
      {999.999, 2, "1,000.00"}, {0.5, 0, "0"},           {-0.04, 1, "-0.0"},
      {-1234.5, 0, "-1,234"},   {12.0, 3, "12.000"},     {kInf, 2, "inf"},
      {-kNan, 1, "nan"},
  };
  for (const FloatCase& row : kFloats) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(thousands(row.value, row.decimals), row.text);
  }
}

}  // namespace
}  // namespace vellumor::text
