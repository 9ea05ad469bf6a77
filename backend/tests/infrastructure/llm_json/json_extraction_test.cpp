#include "infrastructure/llm_json/json_extraction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vellumor::llm_json {
namespace {

using nlohmann::ordered_json;

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(StripJsonFencesTest, KeepsOnlyTheJsonPart) {
  const TextCase kCases[] = {
      {"fence with chatter", "好的，结果如下：\n```json\n{\"a\": 1}\n```\n以上。", "{\"a\": 1}"},
      {"upper-case tag", "```JSON\n[1]\n```", "[1]"},
      {"untagged fence", "```\n  {\"a\": 1}  \n```", "{\"a\": 1}"},
      {"other tag stays in the content", "```python\nx = 1\n```", "python\nx = 1"},
      {"mixed-case tag is another word", "```Json\n{}\n```", "Json\n{}"},
      {"first of two fences", "```json\n{\"a\": 1}\n```\n```json\n{\"b\": 2}\n```", "{\"a\": 1}"},
      {"unclosed fence left in place", "```json\n{\"a\": 1}", "```json\n{\"a\": 1}"},
      {"preface after a leading blank line", "\n我来分析一下：\n{\"a\": 1}", "{\"a\": 1}"},
      {"think block before the fence", "<think>先想想 ```x```</think>\n```json\n{}\n```", "{}"},
      {"byte-order mark, colours, zero-width",
       "\xEF\xBB\xBF\x1b[1;32m{\"a\":\xE2\x80\x8B 1}\x1b[0m", "{\"a\": 1}"},
      {"ideographic spaces", "\xE3\x80\x80{\"a\": 1}\xE3\x80\x80", "{\"a\": 1}"},
      {"zero-width inside the fence", "```json\n\xE2\x80\x8D{}\xEF\xBB\xBF\n```", "{}"},
  };
  for (const TextCase& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strip_json_fences(row.input), row.expected);
  }
}

TEST(OuterSliceTest, CutsTheOutermostValue) {
  EXPECT_EQ(extract_outer_json_object("前 {\"a\": {\"b\": 1}} 后"), "{\"a\": {\"b\": 1}}");
  EXPECT_EQ(extract_outer_json_object("} 反了 {"), "} 反了 {");
  EXPECT_EQ(extract_outer_json_object("没有"), "没有");
  EXPECT_EQ(extract_outer_json_value("说明 [{\"a\": 1}] 完"), "[{\"a\": 1}]");
  EXPECT_EQ(extract_outer_json_value("说明 {\"a\": [1]} 完"), "{\"a\": [1]}");
  EXPECT_EQ(extract_outer_json_value("[1, 2"), "[1, 2");
  EXPECT_EQ(extract_outer_json_value("无"), "无");
}

TEST(RepairJsonTest, ReturnsTextThatParsesOrTheStrippedInput) {
  // Strict JSON comes back as written, spacing included.
  EXPECT_EQ(repair_json("  { \"a\" : 1 }\n"), "{ \"a\" : 1 }");
  EXPECT_EQ(ordered_json::parse(repair_json("{'a': [1, 2,],}")),
            ordered_json::parse(R"({"a":[1,2]})"));
  // Too deep for the repairer as a whole; the outer-object slice still mends.
  EXPECT_EQ(ordered_json::parse(repair_json(std::string(600, '[') + "{\"a\": 1,}")),
            ordered_json::parse(R"({"a":1})"));
  EXPECT_EQ(repair_json(" 没有任何 JSON "), "没有任何 JSON");
  EXPECT_EQ(repair_json("   "), "");
}

TEST(RecoverTruncatedArrayTest, KeepsTheCompleteItemsBeforeTheCut) {
  const std::string cut =
      "```json\n{\"characters\": [{\"name\": \"甲\", \"tags\": [\"a\", \"}\"]}, {\"name\": \"乙\"},"
      " {\"name\": \"丙\", \"desc\": \"写到一半";
  const std::optional<ordered_json> recovered = recover_truncated_array_object(cut, "characters");
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(*recovered, ordered_json::parse(
                            R"({"characters":[{"name":"甲","tags":["a","}"]},{"name":"乙"}]})"));
}

TEST(RecoverTruncatedArrayTest, RepairsAnItemOrStopsAtIt) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"item repaired", R"({"locations": [{'name': '城',}, {"name": "村"}]})",
       R"({"locations":[{"name":"城"},{"name":"村"}]})"},
      {"complete array", R"({"locations" : [ [1], {"a": 2} ], "x": 1})",
       R"({"locations":[[1],{"a":2}]})"},
      {"scalar item stops", R"({"locations": [{"a": 1}, 2, {"b": 3}]})",
       R"({"locations":[{"a":1}]})"},
      {"first item unfinished", R"({"locations": [{"a": 1)", std::nullopt},
      {"key holds a string", R"({"locations": "[{\"a\": 1}]"})", std::nullopt},
      {"key missing", R"({"places": [{"a": 1}]})", std::nullopt},
      {"empty array", R"({"locations": []})", std::nullopt},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    const std::optional<ordered_json> recovered =
        recover_truncated_array_object(row.input, "locations");
    if (!row.expected) {
      EXPECT_FALSE(recovered.has_value()) << recovered->dump();
    } else {
      ASSERT_TRUE(recovered.has_value());
      EXPECT_EQ(*recovered, ordered_json::parse(*row.expected));
    }
  }
}

}  // namespace
}  // namespace vellumor::llm_json
