/*
 * Checks how stored variable values turn into prompt text and how typed text turns back into
 * structured values. Table cases pass a value through a named projection, further checks cover the
 * render modes used without one, and the last test covers parsing of literals. The tests share no
 * changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "application/ai/variables/prompt_value_rendering.h"
#include "application/ai/variables/variable_literal.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

// The second entry has no name, so the character briefs skip it. The first has a padded name and
// an empty description, which show the trimming and the fallback to core_belief.
const Json kCharacters = Json::parse(R"([
  {"name": " 林岚 ", "role": "主角", "description": "", "core_belief": "守约", "hidden_profile": "不显示"},
  {"role": "无名者"},
  {"name": "沈舟"}
])");

TEST(RenderVariableValueTest, ProjectionsWriteChineseBriefs) {
  const Json card =
      Json::parse(R"({"name": "林岚", "role": "主角", "want": "", "flaw": 0, "need": ["归乡"],
                                   "voice_profile": {"tone": "冷", "pace": ""}, "active_wounds": ["旧伤", ""]})");
  const Json locations = Json::parse(R"([{"name": "青岚山", "type": "山门", "description": "云海"},
                                         {"name": "渡口"}, {"name": " ", "type": "x"}])");
  const Json world =
      Json::parse(R"({"geography": {"山": "高"}, "core_rules": "灵气稀薄", "society": {}})");
  struct Case {
    const char* name;
    Json value;
    const char* projection;
    const char* expected;
  };
  // Empty strings, nulls and empty maps are left out, but zero depends on the shape: the card
  // keeps "弱点: 0" and the map brief keeps "e: 0", while the list in the last case drops its 0.
  const Case kCases[] = {
      {"characters", kCharacters, "characters.brief", "- 林岚: 主角；守约\n- 沈舟"},
      {"characters alias", kCharacters, "novel.characters.brief", "- 林岚: 主角；守约\n- 沈舟"},
      {"brief of a text", "  文本 ", "characters.brief", "文本"},
      {"card", card, "character.card",
       "- 姓名: 林岚\n- 角色: 主角\n- 需要: ['归乡']\n- 弱点: 0\n- 声线: tone: 冷\n- 创伤触发: - "
       "旧伤"},
      {"locations", locations, "locations.brief", "- 青岚山: 山门；云海\n- 渡口"},
      {"map brief", Json::parse(R"({"a": "x", "b": null, "c": {"d": 1}, "e": 0})"),
       "worldbuilding.brief", "a: x；c: {\n  \"d\": 1\n}；e: 0"},
      {"world context", world, "worldbuilding.context",
       "【核心法则】\n灵气稀薄\n\n【地理生态】\n山: 高"},
      {"json", Json::parse(R"({"名": [1, 2.5]})"), "tojson",
       "{\n  \"名\": [\n    1,\n    2.5\n  ]\n}"},
      {"unknown key gives prompt text", Json::array({"甲", Json::object({{"k", "v"}}), 0, ""}),
       "whatever", "- 甲\n- k: v"},
  };
  for (const auto& [name, value, projection, expected] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(render_variable_value(value, "raw", projection), expected);
  }
}

TEST(RenderVariableValueTest, RenderModesAreCaseInsensitive) {
  const Json value = Json::array({"a"});
  EXPECT_EQ(render_variable_value(value, " JSON "), "[\n  \"a\"\n]");
  EXPECT_EQ(render_variable_value(value, "prompt_text"), "- a");
  EXPECT_EQ(render_variable_value(value, "Text"), "- a");
  // An unknown or empty mode hands the value back unchanged, still as JSON and not as text.
  EXPECT_EQ(render_variable_value(value, "markdown"), value);
  EXPECT_EQ(render_variable_value(value, ""), value);
  EXPECT_EQ(render_variable_value(nullptr, "text"), "");
}

// A string is parsed only if the whole of it, apart from outer spaces, is a bracketed literal. An
// unclosed bracket, leading text, blanks and values that are not strings come back exactly as
// given.
TEST(ParseVariableLiteralTest, ReadsStructuredLiteralsAndKeepsEverythingElse) {
  struct Case {
    Json given;
    Json expected;
  };
  const Case kCases[] = {
      {"{a: [b, c]}", Json::parse(R"({"a": ["b", "c"]})")},
      {"  [1, x, true] ", Json::parse(R"([1, "x", true])")},
      {"[b, c", "[b, c"},
      {"plain {a: b}", "plain {a: b}"},
      {"  ", "  "},
      {5, 5},
      {Json::array({1}), Json::array({1})},
  };
  for (const auto& [given, expected] : kCases) {
    SCOPED_TRACE(given.dump());
    EXPECT_EQ(parse_variable_literal(given), expected);
  }
}

}  // namespace
}  // namespace vellumor::application
