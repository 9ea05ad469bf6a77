#include "application/ai/structured_output.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

TEST(SanitizeLlmOutputTest, StripsReasoningAndFences) {
  EXPECT_EQ(sanitize_llm_output("<think>嗯</think>\n```json\n{\"a\": 1}\n```\n完毕"), "{\"a\": 1}");
  EXPECT_EQ(sanitize_llm_output("Analysis: 打分如下\n\n{\"a\": 1}"), "{\"a\": 1}");
}

TEST(ParseAndRepairJsonTest, FallsBackStepByStep) {
  struct Case {
    const char* name;
    std::string cleaned;
    const char* expected;
  };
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
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_EQ(*parsed.value, ordered_json::parse(row.expected));
  }
}

TEST(ParseAndRepairJsonTest, ReportsTheFirstTwoStepsOnFailure) {
  const llm_json::LlmJsonParse numbers = parse_and_repair_json("[1, 2, 3]");
  EXPECT_FALSE(numbers.value.has_value());
  EXPECT_EQ(numbers.errors, (std::vector<std::string>{"根节点不是 JSON 对象，而是 array",
                                                      "修复后根节点仍不是 JSON 对象，而是 array"}));

  const llm_json::LlmJsonParse prose = parse_and_repair_json("抱歉，我无法评分。");
  EXPECT_FALSE(prose.value.has_value());
  ASSERT_EQ(prose.errors.size(), 2u);
  EXPECT_TRUE(prose.errors[0].starts_with("标准 JSON 解析失败: ")) << prose.errors[0];
  EXPECT_TRUE(prose.errors[1].starts_with("JSON 修复失败: ")) << prose.errors[1];

  const llm_json::LlmJsonParse null_root = parse_and_repair_json("null");
  EXPECT_EQ(null_root.errors.front(), "根节点不是 JSON 对象，而是 null");
}

TEST(ContractSchemaTest, ReportsLocationsAndLimits) {
  const ordered_json schema = ordered_json::parse(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string", "minLength": 1, "maxLength": 3},
      "score": {"type": "number", "minimum": 0, "maximum": 100},
      "items": {"type": "array", "maxItems": 2, "items": {"type": "object"}}
    },
    "required": ["name", "score"],
    "additionalProperties": false
  })");
  const ordered_json value =
      ordered_json::parse(R"({"name": "四个字符", "items": [{}, "x"], "extra": 1, "more": 2})");
  std::vector<std::string> texts;
  for (const SchemaIssue& issue : check_against_schema(value, schema)) texts.push_back(format_issue(issue));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "name: String should have at most 3 characters",
                       "score: Field required",
                       "items/1: Input should be a valid dictionary",
                       "extra: Extra inputs are not permitted",
                       "more: Extra inputs are not permitted",
                   }));
  // NaN fits no range.
  ordered_json nan_score = {{"name", "a"}, {"score", std::nan("")}};
  EXPECT_EQ(check_against_schema(nan_score, schema).size(), 1u);
  EXPECT_TRUE(check_against_schema(ordered_json{{"name", "a"}, {"score", 100}}, schema).empty());
}

}  // namespace
}  // namespace vellumor::ai
