/*
 * Checks values that carry two forms: a rendered one for printing and a raw one for everything
 * that looks inside. Views are placed among ordinary JSON variables, at the top level or nested,
 * and rendered through both the engine and the fallback renderer. Printing takes the rendered
 * form, while paths, loops, filters, tests and membership work on the raw value.
 */
#include <gtest/gtest.h>

#include "infrastructure/prompts/template/fallback_renderer.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"
#include "infrastructure/prompts/template/template_value.h"

namespace vellumor::infrastructure::prompts {
namespace {

using Json = nlohmann::ordered_json;
using tmpl::make_prompt_value_view;

const Json kCharacters = Json::parse(R"([{"name": "林岚", "role": "主角"}, {"name": "沈舟"}])");

// Variables as the invocation layer builds them: `characters` bound with a
// projection, `world` bound raw, `empty_view` with nothing to print.
Json variables() {
  Json vars = Json::object();
  vars["characters"] = make_prompt_value_view({kCharacters, "- 林岚: 主角\n- 沈舟"});
  // Both forms are the same object here. As a rendered form an object prints as indented JSON, not
  // in the single-quoted style used for plain objects.
  vars["world"] =
      make_prompt_value_view({Json{{"core_rules", "灵气稀薄"}}, Json{{"core_rules", "灵气稀薄"}}});
  // A null rendered form prints as an empty string, not as None.
  vars["empty_view"] = make_prompt_value_view({Json::array(), nullptr});
  // Puts a view below ordinary objects, so that a path has to cross from plain data into a view.
  vars["novel"] =
      Json{{"characters", {{"list", make_prompt_value_view({kCharacters, kCharacters})}}}};
  return vars;
}

std::string render(const std::string& text) {
  PromptTemplateEngine engine;
  return engine.render("", text, variables()).user;
}

TEST(PromptValueViewTest, PrintsTheRenderedFormButWalksTheRawValue) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // `characters | length` is 2 because it counts raw items, not the characters of the printed
  // text. Truth follows the raw value too: `empty_view` holds an empty array and is false.
  const Case kCases[] = {
      {"{{ characters }}", "- 林岚: 主角\n- 沈舟"},
      {"{characters}", "- 林岚: 主角\n- 沈舟"},
      {"{{ world }}", "{\n  \"core_rules\": \"灵气稀薄\"\n}"},
      {"[{{ empty_view }}]", "[]"},
      {"{{ characters[0].name }}/{{ characters[-1]['name'] }}", "林岚/沈舟"},
      {"{{ world.core_rules }}|{{ world['core_rules'] }}", "灵气稀薄|灵气稀薄"},
      {"{% for c in characters %}{{ loop.index }}{{ c.name }};{% endfor %}", "1林岚;2沈舟;"},
      {"{% for key in world %}{{ key }}{% endfor %}", "core_rules"},
      {"{{ characters | length }} {{ world | length }} {{ empty_view | length }}", "2 1 0"},
      {"{% if characters %}有{% endif %}{% if not empty_view %}空{% endif %}", "有空"},
      {"{{ characters | tojson }}", R"([{"name": "林岚", "role": "主角"}, {"name": "沈舟"}])"},
      {"{% if 'core_rules' in world %}Y{% endif %}{% if 'x' not in world %}N{% endif %}", "YN"},
      {"{{ world.missing }}", "{{ missing }}"},
      {"{{ characters[5] | default('无') }}", "无"},
      {"{{ novel.characters.list[1].name }}", "沈舟"},
      {"{% set both = [characters] %}{{ both[0][0].name }}", "林岚"},
  };
  for (const auto& [text, expected] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(render(text), expected);
  }
}

TEST(PromptValueViewTest, DataCannotPoseAsAView) {
  // The raw string keeps the escape for the JSON parser, so the key really starts with a control
  // character. Even with that key and both form names, parsed data is not taken for a view.
  const Json lookalike =
      Json::parse(R"({"\u0001prompt_value_view": 1, "raw": [1], "rendered": "x"})");
  EXPECT_FALSE(tmpl::is_prompt_value_view(lookalike));
  EXPECT_TRUE(tmpl::is_prompt_value_view(make_prompt_value_view({Json::array(), "x"})));
  // Unwrapping reaches views at depth: the one under `characters.list` is replaced by its raw
  // array and the objects around it stay.
  EXPECT_EQ(tmpl::unwrap_prompt_value_views(variables()["novel"]).dump(),
            R"({"characters":{"list":[{"name":"林岚","role":"主角"},{"name":"沈舟"}]}})");
}

TEST(PromptValueViewTest, FallbackRendererPrintsAndWalksViews) {
  // The limit of 1048576 bytes is far above this output, so it plays no part here.
  EXPECT_EQ(render_fallback("{{ characters }}|{characters[1].name}|{{ world.core_rules }}",
                            variables(), 1 << 20),
            "- 林岚: 主角\n- 沈舟|沈舟|灵气稀薄");
}

}  // namespace
}  // namespace vellumor::infrastructure::prompts
