/*
 * Pins how the plain fallback renderer fills placeholders and how the extraction helper finds
 * their names. The renderer takes a text, a JSON value and optionally a byte limit, and hands back
 * what it cannot resolve as text instead of failing. Most checks are tables that pair a text with
 * its exact result, traced row by row.
 */
#include "infrastructure/prompts/template/fallback_renderer.h"

#include <gtest/gtest.h>

#include "infrastructure/prompts/template/variable_extraction.h"

namespace vellumor::infrastructure::prompts {
namespace {

TEST(FallbackRendererTest, ResolvesPathsAndKeepsEverythingElse) {
  const auto variables = nlohmann::ordered_json::parse(R"({
    "hero": {"name": "林舟", "tags": ["冷静", "谨慎"], "age": 30},
    "hero.alias": "阿舟",
    "xs": [[1, 2], [3]],
    "s": "夜航",
    "nothing": null,
    "flag": true,
    "price": 1.0,
    "again": "{hero.name}"
  })");
  struct Case {
    const char* text;
    const char* expected;
  };
  // `{{ again }}` first becomes `{hero.name}`, which is then filled as well, so braces inside an
  // inserted value can still be resolved. Strings are indexed by character, not byte: index 1 of
  // 夜航 is 航.
  const Case cases[] = {
      {"", ""},
      {"{{ hero.name }}/{hero.name}", "林舟/林舟"},
      {"{{hero.tags[0]}} {hero.tags[-1]} {xs[0][1]} {s[1]}", "冷静 谨慎 2 航"},
      {"{{ hero }}", "{'name': '林舟', 'tags': ['冷静', '谨慎'], 'age': 30}"},
      {"{{ hero.alias }}", "阿舟"},
      {"[{{ nothing }}][{nothing}]", "[][]"},
      {"{{ flag }} {price} {hero.age}", "True 1.0 30"},
      {"{{ missing }} {missing} {{ hero.nope }} {hero.tags[5]} {s[9]} {flag.x}",
       "{{ missing }} {missing} {{ hero.nope }} {hero.tags[5]} {s[9]} {flag.x}"},
      {"{{  hero.nope  }}", "{{ hero.nope }}"},
      {"{{ hero.name | upper }}", "{{ hero.name | upper }}"},
      {R"({{"json": 1}} {% if x %}{# c #}{{- name -}})",
       R"({{"json": 1}} {% if x %}{# c #}{{- name -}})"},
      {"{{{ s }}}", "{夜航}"},
      {"{ s }", "夜航"},
      {"{{ again }}", "林舟"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(render_fallback(row.text, variables), row.expected);
  }
}

TEST(FallbackRendererTest, StopsSubstitutingOnceTheOutputPassesTheLimit) {
  // A text that failed the output limit in the template syntax must not
  // produce the same oversized output here.
  const auto variables = nlohmann::ordered_json{{"big", std::string(100, 'x')}};
  // Two 100-byte values bring the output to 200 bytes, past the limit of 150, so the last two
  // placeholders stay. The value that crosses the limit is still written whole.
  EXPECT_EQ(render_fallback("{big}{{ big }}{big}|{big}", variables, 150),
            std::string(200, 'x') + "{big}|{big}");
}

TEST(FallbackRendererTest, NonMappingVariablesResolveNothing) {
  EXPECT_EQ(render_fallback("{a} {{ b }}", nlohmann::ordered_json::array()), "{a} {{ b }}");
}

TEST(VariableExtractionTest, FindsPlaceholderNamesAsWritten) {
  struct Case {
    const char* text;
    std::set<std::string> expected;
  };
  // `{a.b}` yields no name, although the renderer does resolve dotted paths in single braces.
  // Expressions such as `p + q` yield none either.
  const Case cases[] = {
      {"", {}},
      {"{{ hero.items[0] | upper }} {mood} {% if flag %}", {"hero.items[0]", "mood"}},
      {"{{a}}{{ a }}{ a }", {"a"}},
      {"{{ x[-1] }} {{ y | default('z') }} {{ p + q }} {{ 主角 }} {{ 1 }} {a.b}", {"x[-1]", "y"}},
      {R"({{"title": "{title}"}} {{ t | replace('{', '') }})", {"title"}},
      {"{{ z.w[1].v }}", {"z.w[1].v"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(extract_variables(row.text), row.expected);
  }
}

}  // namespace
}  // namespace vellumor::infrastructure::prompts
