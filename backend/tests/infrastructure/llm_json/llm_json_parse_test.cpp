/*
 * Checks the path from a raw model answer to a JSON value. parse_llm_json_to_dict insists on an
 * object at the root, while parse_llm_json_to_any takes other kinds too; both return an optional
 * value beside a list of error texts. parse_json_from_response turns a missing value into a
 * JsonDecodeError carrying the first of those texts. json_parse_error_description supplies the
 * Chinese wording that ends up in them, so its exact text is pinned here.
 */
#include "infrastructure/llm_json/llm_json_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text/code_points.h"

namespace vellumor::llm_json {
namespace {

using nlohmann::ordered_json;

struct AnswerCase {
  const char* name;
  std::string answer;
  const char* expected;  // JSON text of the object parse_llm_json_to_dict gives
};

// Answers as models write them, each with the object it must yield.
TEST(ParseLlmJsonTest, ReadsRealLookingAnswers) {
  // Fences, think blocks and prose are dropped before reading. When a list of objects is cut off,
  // only its complete items survive: the third character, cut inside "bio", disappears whole
  // instead of being closed. That recovery also loses sibling keys, so "title" is absent from the
  // "locations" row.
  const AnswerCase kCases[] = {
      {"fenced object", "```json\n{\"title\": \"雪夜\", \"mood\": \"冷\"}\n```",
       R"({"title":"雪夜","mood":"冷"})"},
      {"think block, explanation, fence, sign-off",
       "<think>\n用户要 JSON。\n</think>\n下面是结果：\n```json\n{\"a\": "
       "1}\n```\n如需调整请告诉我。",
       R"({"a":1})"},
      {"analysis preface on its own line", "我来分析一下：\n{\"a\": 1}", R"({"a":1})"},
      {"preface eats the opening brace", "分析：{\n  \"a\": 1,\n  \"b\": \"x\"\n}",
       R"({"a":1,"b":"x"})"},
      {"open fence without a closing one", "```json\n{\"a\": [1, 2]}", R"({"a":[1,2]})"},
      {"zero-width characters inside", "{\"a\":\xE2\x80\x8B \"b\xE2\x80\x8C\"\xEF\xBB\xBF}",
       R"({"a":"b"})"},
      {"smart quotes and trailing comma", "{“name”: “林晚”, “traits”: [“冷静”, “倔强”,],}",
       R"({"name":"林晚","traits":["冷静","倔强"]})"},
      {"cut inside the third character",
       "{\"characters\": [{\"name\": \"甲\"}, {\"name\": \"乙\"}, {\"name\": \"丙\", \"bio\": "
       "\"出生于",
       R"({"characters":[{"name":"甲"},{"name":"乙"}]})"},
      {"recovery wins over repair and drops other keys",
       "{\"title\": \"卷一\", \"locations\": [{\"name\": \"城\"}], \"note\": \"未完",
       R"({"locations":[{"name":"城"}]})"},
      {"array of objects gives the first", "[{\"a\": 1}, {\"b\": 2}]", R"({"a":1})"},
      {"prose around a bare object", "当然！{\"ok\": true} 祝写作顺利。", R"({"ok":true})"},
  };
  for (const AnswerCase& row : kCases) {
    SCOPED_TRACE(row.name);
    const LlmJsonParse parsed = parse_llm_json_to_dict(row.answer);
    // The error list may be empty even without a value, so front() is guarded.
    ASSERT_TRUE(parsed.value.has_value()) << (parsed.errors.empty() ? "" : parsed.errors.front());
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_EQ(*parsed.value, ordered_json::parse(row.expected));
  }
}

TEST(ParseLlmJsonTest, KeepsTheMemberOrderOfTheAnswer) {
  // The keys are deliberately out of alphabetical order, so a sorting container would dump a, m, z
  // and fail.
  const LlmJsonParse parsed = parse_llm_json_to_dict(R"({"z": 1, "a": 2, "m": 3})");
  ASSERT_TRUE(parsed.value.has_value());
  EXPECT_EQ(parsed.value->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(ParseLlmJsonTest, ReportsFailuresAsErrorTexts) {
  const LlmJsonParse empty = parse_llm_json_to_dict("");
  EXPECT_FALSE(empty.value.has_value());
  // Must hold before front() is called, which is undefined on an empty vector.
  ASSERT_EQ(empty.errors.size(), 1u);
  EXPECT_TRUE(empty.errors.front().starts_with("JSON 解析失败: ")) << empty.errors.front();

  // The text is valid JSON, so the error names the root kind and has no parse prefix. An array of
  // objects differs: its first object is taken.
  const LlmJsonParse numbers = parse_llm_json_to_dict("[1, 2, 3]");
  EXPECT_FALSE(numbers.value.has_value());
  EXPECT_EQ(numbers.errors, std::vector<std::string>{"根节点必须是 JSON 对象，实际是 array"});

  const LlmJsonParse text = parse_llm_json_to_dict("\"只是一句话\"");
  EXPECT_EQ(text.errors, std::vector<std::string>{"根节点必须是 JSON 对象，实际是 string"});

  // JSON null reads fine but is no value: nothing, and no error either.
  const LlmJsonParse null_answer = parse_llm_json_to_any("null");
  EXPECT_FALSE(null_answer.value.has_value());
  EXPECT_TRUE(null_answer.errors.empty());

  // The fence is removed on this path too, and the array root is accepted.
  const LlmJsonParse any = parse_llm_json_to_any("```json\n[1, 2.5]\n```");
  ASSERT_TRUE(any.value.has_value());
  EXPECT_EQ(*any.value, ordered_json::parse("[1, 2.5]"));
}

TEST(ParseLlmJsonTest, ErrorTextOfChineseProseIsValidUtf8) {
  // The reader's description quoted the lone first byte of "好", and the
  // broken text then failed the JSON body of the retried model call.
  const std::string description = json_parse_error_description("好的，这是评分");
  EXPECT_FALSE(description.empty());
  EXPECT_TRUE(text::is_valid_utf8(description)) << description;
  // dump throws on invalid UTF-8 by default, so this repeats the step that would fail when the
  // text is put into a JSON body.
  EXPECT_NO_THROW((void)ordered_json(description).dump());
}

TEST(ParseLlmJsonTest, ErrorTextIsChineseAndQuotesWholeCharacters) {
  // Authors were shown the reader's English message with the lone first
  // byte of a Chinese character ("last read: '\xEF\xBF\xBD'").
  struct Case {
    std::string text;
    std::string description;
  };
  // Lines and columns start at 1 and columns count characters, not bytes: in {"评分": 好} the bad
  // character is the 8th, though its first byte is the 12th. The quote runs from the bad character
  // to the end of its line, cut after 12 characters with an ellipsis. Truncated input points just
  // past its end, so 11 characters report 12. Readable text gives an empty description.
  const Case kCases[] = {
      {"好的，这是评分", "第1行第1个字处不是合法的 JSON：「好的，这是评分」"},
      {"{\"评分\": 好}", "第1行第8个字处不是合法的 JSON：「好}」"},
      {"{\n  \"a\": 1,\n  \"b\": 二十三个字的一段很长的中文说明文字\n}",
       "第3行第8个字处不是合法的 JSON：「二十三个字的一段很长的中…」"},
      {"{\"a\": [1, 2", "第1行第12个字处内容意外结束，JSON 不完整"},
      {"  ", "内容为空，不是 JSON"},
      {"[1e999]", "数值超出可表示的范围，不是可用的 JSON"},
      {"{\"a\": 1}", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_parse_error_description(c.text), c.description);
  }
  // The same description appears behind the fixed prefix once it passes through the parser.
  EXPECT_EQ(parse_llm_json_to_any("好的").errors.front(),
            "JSON 解析失败: 第1行第1个字处不是合法的 JSON：「好的」");
}

TEST(ParseJsonFromResponseTest, ThrowsWithTheFirstErrorText) {
  EXPECT_EQ(parse_json_from_response("```json\n{\"a\": 1}\n```"),
            ordered_json::parse(R"({"a":1})"));
  try {
    parse_json_from_response("[1]");
    // Reached only if nothing was thrown; without it a silent success would pass the test.
    FAIL() << "expected JsonDecodeError";
  } catch (const JsonDecodeError& error) {
    EXPECT_STREQ(error.what(), "根节点必须是 JSON 对象，实际是 array");
    // The exception keeps the response text, and a wrong root kind is reported at position 0.
    EXPECT_EQ(error.document(), "[1]");
    EXPECT_EQ(error.position(), 0u);
  }
  try {
    // null yields neither a value nor an error text, so the exception falls back to a fixed
    // message.
    parse_json_from_response("null");
    FAIL() << "expected JsonDecodeError";
  } catch (const JsonDecodeError& error) {
    EXPECT_STREQ(error.what(), "parse failed");
  }
}

TEST(JsonKindNameTest, NamesEachKind) {
  EXPECT_EQ(json_kind_name(ordered_json::parse("[]")), "array");
  EXPECT_EQ(json_kind_name(ordered_json::parse("{}")), "object");
  EXPECT_EQ(json_kind_name(ordered_json::parse("\"x\"")), "string");
  // The library stores -3 as signed and 3 as unsigned; both must share one name.
  EXPECT_EQ(json_kind_name(ordered_json::parse("-3")), "integer");
  EXPECT_EQ(json_kind_name(ordered_json::parse("3")), "integer");
  // A number written with a fraction stays a float even when its value is whole.
  EXPECT_EQ(json_kind_name(ordered_json::parse("1.0")), "float");
  EXPECT_EQ(json_kind_name(ordered_json::parse("false")), "boolean");
  EXPECT_EQ(json_kind_name(ordered_json::parse("null")), "null");
}

}  // namespace
}  // namespace vellumor::llm_json
