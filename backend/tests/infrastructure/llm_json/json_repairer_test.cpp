/*
 * Feeds damaged JSON text to repair_almost_json and checks what comes back. The result carries
 * either repaired text in json or a reason in error, and the tests hold both sides to that:
 * success leaves error empty, failure leaves json empty. Repaired text must pass a strict reader
 * before its value is compared. The last two tests mark the boundary between input that is mended
 * and input that is refused, including the nesting limit.
 */
#include "infrastructure/llm_json/json_repairer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vellumor::llm_json {
namespace {

using nlohmann::ordered_json;

struct RepairCase {
  const char* name;
  std::string input;
  const char* expected;  // JSON text of the expected value
};

TEST(JsonRepairerTest, MendsTheFaultsModelsProduce) {
  // Where text is cut off, open strings and containers are closed and a key left without a value
  // gets null: {"a": 1, "b becomes {"a":1,"b":null}. Once one whole value has been read, what
  // follows is ignored, so {"a": 1} {"b": 2} gives only the first object.
  const RepairCase kCases[] = {
      {"typographic quotes", "{“name”: “张三”, “age”: 18}", R"({"name":"张三","age":18})"},
      {"full-width quotes and colon", "{＂name＂：＂李四＂}", R"({"name":"李四"})"},
      {"single quotes", R"({'a': 'it\'s', 'b': 'x'})", R"({"a":"it's","b":"x"})"},
      {"apostrophe inside single quotes", "{'a': 'it's fine'}", R"({"a":"it's fine"})"},
      {"typographic quotes inside a typographic string", "{“text”: “他说“你好”。”}",
       R"({"text":"他说“你好”。"})"},
      {"unescaped quotes inside prose", R"({"text": "他说"你好"。", "n": 1})",
       R"({"text":"他说\"你好\"。","n":1})"},
      {"truncated inside an array item", R"({"characters": [{"name": "A"}, {"name": "B)",
       R"({"characters":[{"name":"A"},{"name":"B"}]})"},
      {"trailing commas", R"({"a": [1, 2,], "b": 3,})", R"({"a":[1,2],"b":3})"},
      {"comments", "{// note\n \"a\": 1, /* two */ \"b\": 2}", R"({"a":1,"b":2})"},
      {"missing value before comma", R"({"a": , "b": 2})", R"({"a":null,"b":2})"},
      {"missing value before end", R"({"a":})", R"({"a":null})"},
      {"key without colon or value", R"({"a"})", R"({"a":null})"},
      {"undefined, None, True", R"({"a": undefined, "b": None, "c": True, "d": NaN})",
       R"({"a":null,"b":null,"c":true,"d":null})"},
      {"missing comma across lines", "{\"a\": \"x\"\n \"b\": 2}", R"({"a":"x","b":2})"},
      {"missing comma in array", R"(["x" "y"])", R"(["x","y"])"},
      {"unquoted keys", R"({name: "x", count: 2})", R"({"name":"x","count":2})"},
      {"unquoted words as values", R"({"name": 张三, "age": 3})", R"({"name":"张三","age":3})"},
      {"chatter around the object", "好的，结果如下：{\"a\": 1} 希望有帮助", R"({"a":1})"},
      {"missing opening brace", "\"a\": 1,\n \"b\": [2]\n}", R"({"a":1,"b":[2]})"},
      {"lenient numbers", R"({"a": +1, "b": .5, "c": 007, "d": 1., "e": 2e})",
       R"({"a":1,"b":0.5,"c":7,"d":1,"e":2})"},
      {"closer of the wrong kind", R"({"a": [1, 2})", R"({"a":[1,2]})"},
      {"stray closer", R"({"a": 1]})", R"({"a":1})"},
      {"raw line break in a string", "{\"a\": \"line1\nline2\"}", R"({"a":"line1\nline2"})"},
      {"cut after a colon", R"({"a": )", R"({"a":null})"},
      {"cut inside a key", R"({"a": 1, "b)", R"({"a":1,"b":null})"},
      {"cut inside an escape", "{\"a\": \"x\\", R"({"a":"x"})"},
      {"bad unicode escape", R"({"a": "\uZZ"})", R"({"a":"\\uZZ"})"},
      {"lone surrogate escape", R"({"a": "\ud800"})", R"({"a":"\ufffd"})"},
      {"surrogate pair escape", R"({"a": "\ud83d\ude00"})", R"({"a":"😀"})"},
      {"invalid UTF-8 byte", "{\"a\": \"x\xFFy\"}", R"({"a":"x\ufffdy"})"},
      {"lone string", R"("abc)", R"("abc")"},
      {"lone number", "42", "42"},
      // Found by fuzzing: strict readers refuse numbers beyond a double.
      {"number beyond a double", "[00092E66645, 1e400, -1e-400]", "[null,null,-0.0]"},
      {"second value ignored", R"({"a": 1} {"b": 2})", R"({"a":1})"},
  };
  for (const RepairCase& row : kCases) {
    SCOPED_TRACE(row.name);
    const JsonRepairResult result = repair_almost_json(row.input);
    // ASSERT leaves the test at the first failing row, because reading an empty optional below
    // would be undefined.
    ASSERT_TRUE(result.json.has_value()) << result.error;
    EXPECT_TRUE(result.error.empty());
    // The strict check comes first since parse throws on bad text, which would hide the repaired
    // output.
    ASSERT_TRUE(ordered_json::accept(*result.json)) << *result.json;
    // Comparing parsed values ignores blanks and number spelling, but ordered_json also compares
    // member order, so a repair that reorders keys fails.
    EXPECT_EQ(ordered_json::parse(*result.json), ordered_json::parse(row.expected)) << *result.json;
  }
}

TEST(JsonRepairerTest, FailsWithAReasonWhenNothingReadsAsJson) {
  // The 600 open brackets would be closed like other truncated input if they were not deeper than
  // kMaxRepairDepth; the refusal comes from depth alone.
  const std::string kInputs[] = {"", "   \n", "抱歉，我无法完成这个请求。", std::string(600, '[')};
  for (const std::string& input : kInputs) {
    SCOPED_TRACE(input.substr(0, 20));
    const JsonRepairResult result = repair_almost_json(input);
    EXPECT_FALSE(result.json.has_value());
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(JsonRepairerTest, NestingUpToTheLimitIsKept) {
  // Exactly kMaxRepairDepth brackets must still pass, so an off-by-one in the depth check shows
  // here.
  const std::string nested = std::string(kMaxRepairDepth, '[');
  const JsonRepairResult result = repair_almost_json(nested);
  ASSERT_TRUE(result.json.has_value()) << result.error;
  // Compares raw text, so the repairer must add one closer per open bracket and no blanks.
  EXPECT_EQ(*result.json, nested + std::string(kMaxRepairDepth, ']'));
}

}  // namespace
}  // namespace vellumor::llm_json
