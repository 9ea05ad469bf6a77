/*
 * Pins the exact text canonical_text writes and the digest stable_hash returns for a fixed object.
 * Comparison is byte for byte, so a change in spacing, escaping or number format fails here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/canonical_text.h"

using nlohmann::json;
using vellumor::json_text::canonical_text;
using vellumor::json_text::stable_hash;

TEST(CanonicalTextTest, WritesSortedKeysWithBlanksAndRawUtf8) {
  struct Case {
    const char* name;
    json value;
    const char* expected;
  };
  const Case cases[] = {
      {"nested and unicode", json{{"b", json::array({1, 2.5, "中"})}, {"a", true}},
       R"({"a": true, "b": [1, 2.5, "中"]})"},
      {"whole float keeps fraction", json{{"x", 1.0}, {"y", -0.0}}, R"({"x": 1.0, "y": -0.0})"},
      {"control characters", json("a\"\\\n\t\x01"), R"("a\"\\\n\t\u0001")"},
      {"nested objects sorted", json{{"z", json{{"d", nullptr}, {"c", false}}}},
       R"({"z": {"c": false, "d": null}})"},
      {"empty containers", json{{"a", json::array()}, {"b", json::object()}},
       R"({"a": [], "b": {}})"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(canonical_text(test_case.value), test_case.expected);
  }
}

TEST(CanonicalTextTest, StableHashIgnoresInsertionOrder) {
  nlohmann::ordered_json first;
  first["b"] = 1;
  first["a"] = "x";
  nlohmann::ordered_json second;
  second["a"] = "x";
  second["b"] = 1;
  // Parsing into json, which keeps its keys sorted, drops the insertion order before either value
  // reaches the hash.
  EXPECT_EQ(stable_hash(json::parse(first.dump())), stable_hash(json::parse(second.dump())));
  EXPECT_EQ(stable_hash(json{{"system", "abc"}, {"user", "abc"}}),
            "9e009006170e1f03269af66bb802d0c4a4d7a8a30a04ff0adb5fd92e6c7d9c2e");
}
