/*
 * Checks the steps between a model's raw text and usable JSON: removing wrapping text, parsing
 * with repair, and writing schema problems as short messages. Parsing insists on an object at the
 * root and tries looser readings in turn until one gives it. Each function is tested alone with
 * literal input, so the tests share no state.
 */
#include "application/ai/structured_output.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

TEST(SanitizeLlmOutputTest, StripsReasoningAndFences) {
  // The reasoning block, the fence and the text after the fence all go; the next case loses a
  // leading analysis paragraph.
  EXPECT_EQ(sanitize_llm_output("<think>嗯</think>\n```json\n{\"a\": 1}\n```\n完毕"), "{\"a\": 1}");
  EXPECT_EQ(sanitize_llm_output("Analysis: 打分如下\n\n{\"a\": 1}"), "{\"a\": 1}");
}

TEST(ParseAndRepairJsonTest, FallsBackStepByStep) {
  struct Case {
    const char* name;
    std::string cleaned;
    const char* expected;
  };
  // Each row needs a looser reading than plain parsing, apart from the first. The second mixes
  // curly quotes, single quotes and trailing commas. In the third the root is an array, so the
  // object is found by cutting from the first brace to the last.
  const Case kCases[] = {
      {"strict object", R"({"a": 1})", R"({"a":1})"},
      {"repaired", "{“a”: 1, 'b': [1,],}", R"({"a":1,"b":[1]})"},
      {"array holding one object: outer braces", R"([{"a": 1}])", R"({"a":1})"},
      {"prose around an object", "评分如下 {\"a\": 1} 供参考", R"({"a":1})"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    const llm_json::LlmJsonParse parsed = parse_and_repair_json(row.cleaned);
    ASSERT_TRUE(parsed.value.has_value());
    // Errors of the steps that failed on the way must be dropped once a later step succeeds.
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_EQ(*parsed.value, ordered_json::parse(row.expected));
  }
}

TEST(ParseAndRepairJsonTest, ReportsTheFirstTwoStepsOnFailure) {
  // No braces occur in this text, so cutting out an object cannot help either, yet only the plain
  // parse and the repair leave messages.
  const llm_json::LlmJsonParse numbers = parse_and_repair_json("[1, 2, 3]");
  EXPECT_FALSE(numbers.value.has_value());
  EXPECT_EQ(numbers.errors, (std::vector<std::string>{"根节点不是 JSON 对象，而是 array",
                                                      "修复后根节点仍不是 JSON 对象，而是 array"}));

  const llm_json::LlmJsonParse prose = parse_and_repair_json("抱歉，我无法评分。");
  EXPECT_FALSE(prose.value.has_value());
  ASSERT_EQ(prose.errors.size(), 2u);
  // Only the prefix is compared, because the rest is detail from the parser.
  EXPECT_TRUE(prose.errors[0].starts_with("标准 JSON 解析失败: ")) << prose.errors[0];
  EXPECT_TRUE(prose.errors[1].starts_with("JSON 修复失败: ")) << prose.errors[1];

  const llm_json::LlmJsonParse null_root = parse_and_repair_json("null");
  EXPECT_EQ(null_root.errors.front(), "根节点不是 JSON 对象，而是 null");
}

TEST(FormatSchemaErrorsTest, WritesPathsAndKeepsTwelve) {
  std::vector<schema::Issue> issues;
  // Thirteen issues are one more than the limit. The first twelve are kept, so the last path is
  // facts/11/id and the issue with index 12 is dropped.
  for (int index = 0; index < 13; ++index) {
    issues.push_back(
        schema::Issue{{"facts", std::to_string(index), "id"}, "Field required", "missing"});
  }
  const std::vector<std::string> errors = format_schema_errors(issues, "whole");
  ASSERT_EQ(errors.size(), kMaxSchemaErrors);
  EXPECT_EQ(errors.front(), "facts/0/id: Field required");
  EXPECT_EQ(errors.back(), "facts/11/id: Field required");
  // With no issues the second argument becomes the single error, so a failure is never reported
  // without text.
  EXPECT_EQ(format_schema_errors({}, "whole"), std::vector<std::string>{"whole"});
}

}  // namespace
}  // namespace vellumor::ai
