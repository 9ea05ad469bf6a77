/*
 * Pins the template syntax itself, below the engine: a text is compiled under limits, the compiled
 * template renders JSON variables, and the outcome is compared as text. Templates that throw a
 * template error are recorded as `<error>`, so supported and rejected forms sit side by side in
 * one table. The tables cover printing, undefined names, operators, filters and statements. The
 * last test lowers the limits to show that growth in output, loops or nesting ends in the same
 * error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/prompts/template/compiled_template.h"
#include "infrastructure/prompts/template/template_error.h"

namespace vellumor::infrastructure::prompts {
namespace {

// Compiles and renders a text already in template syntax (no brace
// preparation); a template the syntax rejects gives "<error>" so a table can
// say which texts must go to the fallback renderer.
std::string render_syntax(const std::string& text, const std::string& variables_json,
                          const TemplateLimits& limits = {}) {
  const auto variables = nlohmann::ordered_json::parse(variables_json);
  try {
    // Compiling and rendering share one try block, so a table does not tell which of the two
    // rejected a text. An exception of another type is not turned into `<error>` and fails the
    // test.
    return CompiledTemplate::compile(text, limits)->render(variables, limits);
  } catch (const TemplateError&) {
    return "<error>";
  }
}

struct Case {
  const char* text;
  const char* variables;
  const char* expected;
};

void run_table(const std::vector<Case>& cases) {
  for (const auto& row : cases) {
    // Names the template in a failure message, since the assertion sits in this shared loop and
    // its line number alone would not identify the row.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(render_syntax(row.text, row.variables), row.expected);
  }
}

TEST(TemplateSyntaxTest, PrintsValuesInTheirTextForms) {
  // Values print in Python style: True, None, and strings quoted only inside a container. A string
  // holding a single quote switches to double quotes. Whole floats keep their `.0`, so 100.0 does
  // not turn into 100, and object keys print in the order given, `z` before `a`.
  run_table({
      {"{{ v }}", R"({"v": "文本"})", "文本"},
      {"{{ v }}", R"({"v": 42})", "42"},
      {"{{ v }}", R"({"v": -7})", "-7"},
      {"{{ v }}", R"({"v": 0.0})", "0.0"},
      {"{{ v }}", R"({"v": 2.5})", "2.5"},
      {"{{ v }}", R"({"v": 100.0})", "100.0"},
      {"{{ v }}", R"({"v": true})", "True"},
      {"{{ v }}", R"({"v": false})", "False"},
      {"{{ v }}", R"({"v": null})", "None"},
      {"{{ v }}", R"({"v": ["a", "b"]})", "['a', 'b']"},
      {"{{ v }}", R"({"v": {"k": 1, "a": [true, null]}})", "{'k': 1, 'a': [True, None]}"},
      {"{{ v }}", R"({"v": {"z": 1, "a": 2}})", "{'z': 1, 'a': 2}"},
      {"{{ v }}", R"({"v": ["it's"]})", "[\"it's\"]"},
      {"{{ v ~ '!' }}", R"({"v": [1, 2.0]})", "[1, 2.0]!"},
      {"{{ d.items() }}", R"({"d": {"a": 1}})", "dict_items([('a', 1)])"},
      {"{{ d.keys() }}|{{ d.values() }}", R"({"d": {"a": 1, "b": "x"}})",
       "dict_keys(['a', 'b'])|dict_values([1, 'x'])"},
      {"{% for p in d.items() %}{{ p }}{% endfor %}", R"({"d": {"a": [1]}})", "('a', [1])"},
  });
}

// An undefined value prints as its placeholder so that a later step can still fill or report it.
// It is false, has length 0, loops zero times and equals another undefined value.
TEST(TemplateSyntaxTest, UndefinedNamesKeepTheirPlaceholder) {
  // A failed lookup on a value that exists names only the last step: `hero.name` gives `{{ name
  // }}` and `xs[5]` gives `{{ 5 }}`. Looking something up on an undefined value is an error
  // instead. Filters see the placeholder as text, which is why `upper` yields `{{ HERO }}`. An
  // `if` expression without an `else` prints nothing when its condition is false.
  run_table({
      {"[{{ hero }}]", "{}", "[{{ hero }}]"},
      {"{{ '<' ~ hero ~ '>' }}", "{}", "<{{ hero }}>"},
      {"{{ hero | upper }}", "{}", "{{ HERO }}"},
      {"{{ hero | string }}", "{}", "{{ hero }}"},
      {"{{ hero.name }}", R"({"hero": {"age": 3}})", "{{ name }}"},
      {"{{ hero['name'] }}", R"({"hero": {}})", "{{ name }}"},
      {"{{ xs[5] }}", R"({"xs": [1]})", "{{ 5 }}"},
      {"{{ s.name }}", R"({"s": "text"})", "{{ name }}"},
      {"{% if hero %}y{% else %}n{% endif %}", "{}", "n"},
      {"{% for x in hero %}x{% else %}empty{% endfor %}", "{}", "empty"},
      {"{{ hero | length }}", "{}", "0"},
      {"{{ hero is defined }}/{{ hero is not defined }}", "{}", "False/True"},
      {"{{ hero and 1 }}", "{}", "{{ hero }}"},
      {"{{ hero == other }}", "{}", "True"},
      {"{{ 'x' in hero }}", "{}", "False"},
      {"{{ 'a' if hero }}", "{}", ""},
      // Reading from, calling, ordering or computing with an undefined value fails.
      {"{{ hero.name }}", "{}", "<error>"},
      {"{{ hero[0] }}", "{}", "<error>"},
      {"{{ hero() }}", "{}", "<error>"},
      {"{{ hero < 1 }}", "{}", "<error>"},
      {"{{ hero + 1 }}", "{}", "<error>"},
      {"{{ hero | tojson }}", "{}", "<error>"},
      {"{{ hero | int }}", "{}", "<error>"},
  });
}

// Covers both the operators that work and those that are rejected. Subtraction, multiplication and
// calls such as `range(3)` give an error, which sends such texts to the fallback renderer in the
// engine.
TEST(TemplateSyntaxTest, Operators) {
  // Comparisons chain: `3 > 2 > 2` means 3 > 2 and 2 > 2, so it is False. `and` and `or` return an
  // operand, not a boolean, so with an empty `x` the third part of that row prints nothing.
  // Objects compare equal whatever their key order. An undefined `d.k` is not none, while a key
  // holding null does count as defined. `~` joins the text forms of any values, but `+` between a
  // number and a string fails.
  run_table({
      {"{{ 1 == 1.0 }}{{ true == 1 }}{{ 'a' != 'b' }}", "{}", "TrueTrueTrue"},
      {"{{ [1, 2] == [1, 2] }}{{ d == e }}", R"({"d": {"a": 1, "b": 2}, "e": {"b": 2, "a": 1}})",
       "TrueTrue"},
      {"{{ 1 < 2 < 3 }}{{ 3 > 2 > 2 }}{{ 'a' <= 'b' }}{{ 2 >= 2.5 }}", "{}", "TrueFalseTrueFalse"},
      {"{{ 'b' in 'abc' }}{{ 2 in [1, 2] }}{{ 'k' in d }}{{ 'z' not in d }}", R"({"d": {"k": 0}})",
       "TrueTrueTrueTrue"},
      {"{{ not x }}{{ x or 'fb' }}{{ x and 'no' }}", R"({"x": ""})", "Truefb"},
      {"{{ 1 + 2 }} {{ 1 + 0.5 }} {{ 'a' + 'b' }} {{ [1] + [2] }}", "{}", "3 1.5 ab [1, 2]"},
      {"{{ -n }} {{ +n }} {{ xs[-1] }}", R"({"n": 3, "xs": [1, 2]})", "-3 3 2"},
      {"{{ 'a' ~ 1 ~ none ~ true }}", "{}", "a1NoneTrue"},
      {"{{ (1 + 2) ~ 'x' }}", "{}", "3x"},
      {"{{ n is none }}{{ n is not none }}{{ 0 is none }}{{ hero is none }}{{ d.k is not none }}",
       R"({"n": null, "d": {}})", "TrueFalseFalseFalseTrue"},
      {"{{ 'y' if d.k is defined else 'n' }}{{ 'y' if d.a is defined else 'n' }}",
       R"({"d": {"a": null}})", "ny"},
      {"{{ 'y' if n > 1 else 'n' }}{{ 'y' if n > 5 else 'n' }}", R"({"n": 3})", "yn"},
      {"{{ d.a.b }}{{ d['a']['b'] }}{{ xs.0 }}{{ xs[0] }}", R"({"d": {"a": {"b": 7}}, "xs": [9]})",
       "7799"},
      {"{{ s[0] }}{{ s[-1] }}", R"({"s": "夜航船"})", "夜船"},
      {"{{ d.get('a') }} {{ d.get('z') }} {{ d.get('z', 'dflt') }}", R"({"d": {"a": 1}})",
       "1 None dflt"},
      {"{{ 'a' \"b\" }}{{ 'it\\'s\\n' }}", "{}", "abit's\n"},
      {"{{ 1 < 'a' }}", "{}", "<error>"},
      {"{{ 1 + 'a' }}", "{}", "<error>"},
      {"{{ 5 - 2 }}", "{}", "<error>"},
      {"{{ 5 * 2 }}", "{}", "<error>"},
      {"{{ range(3) }}", "{}", "<error>"},
      {"{{ d.update }}", R"({"d": {}})", "<error>"},
  });
}

// Filters take positional arguments only; a keyword such as `fallback='x'` is an error, and so is
// an unsupported filter name.
TEST(TemplateSyntaxTest, Filters) {
  // `tojson` sorts keys and escapes `<`, `>`, `&` and the single quote, but keeps Chinese text.
  // `default` replaces only undefined values unless its second argument is true, so null still
  // prints None. `default_if_empty` replaces null and the empty string, but neither 0 nor an
  // undefined name. `trim` with an argument strips just those characters, so the final newline
  // survives. Replacing an empty string inserts the new text around every character: `ab` becomes
  // `-a-b-`. `int` cuts 4.9 to 4 and gives 0, or its argument, for text that is not a number.
  run_table({
      {"{{ d | tojson }}", R"({"d": {"b": "<&'>", "a": ["中文", 1.0]}})",
       R"({"a": ["中文", 1.0], "b": "\u003c\u0026\u0027\u003e"})"},
      {"{{ s | tojson }}", R"({"s": "x\"y"})", R"("x\"y")"},
      {"{{ missing | default('d') }}|{{ n | default('d') }}|{{ e | d('d') }}|{{ e | default('d', "
       "true) }}",
       R"({"n": null, "e": ""})", "d|None||d"},
      {"{{ n | default_if_empty('d') }}|{{ e | default_if_empty('d') }}|{{ z | "
       "default_if_empty('d') }}|{{ missing | "
       "default_if_empty('d') }}|{{ e | default_if_empty }}|",
       R"({"n": null, "e": "", "z": 0})", "d|d|0|{{ missing }}||"},
      {"{{ s | length }} {{ xs | length }} {{ d | length }}",
       R"({"s": "夜航", "xs": [1, 2, 3], "d": {}})", "2 3 0"},
      {"{{ xs | join(', ') }}|{{ xs | join }}|{{ d | join('-') }}",
       R"({"xs": ["a", 1, null], "d": {"k": 1, "j": 2}})", "a, 1, None|a1None|k-j"},
      {"{{ s | upper }}{{ s | lower }}", R"({"s": "Ab"})", "ABab"},
      {"[{{ s | trim }}][{{ s | trim('　 ') }}]", R"({"s": "　 x y \n"})", "[x y][x y \n]"},
      {"{{ xs | first }}{{ xs | last }}{{ s | first }}{{ s | last }}{{ e | first }}",
       R"({"xs": [1, 2, 3], "s": "夜航", "e": []})", "13夜航"},
      {"{{ s | replace('a', 'b') }}|{{ s | replace('a', 'b', 1) }}|{{ 'ab' | replace('', '-') }}",
       R"({"s": "aXa"})", "bXb|bXa|-a-b-"},
      {"{{ '42' | int }} {{ ' 7 ' | int }} {{ '4.9' | int }} {{ 'x' | int }} {{ 'x' | int(-1) }} "
       "{{ 3.9 | int }} {{ true | int }}",
       "{}", "42 7 4 0 -1 3 1"},
      {"{{ 1.5 | string }}{{ none | string }}{{ xs | string }}", R"({"xs": ["a"]})",
       "1.5None['a']"},
      {"{{ s | trim | upper | replace('A', 'b') }}", R"({"s": " a "})", "b"},
      {"{{ s | default(fallback='x') }}", "{}", "<error>"},
      {"{{ s | title }}", R"({"s": "a"})", "<error>"},
      {"{{ xs | join(attribute='a') }}", R"({"xs": []})", "<error>"},
  });
}

// Shows which statements exist and how their scopes work. A `set` inside a loop body ends with the
// round, while one inside an `if` stays visible afterwards. A variable keeps the value it was
// given even when the names it was built from are set again later.
TEST(TemplateSyntaxTest, Statements) {
  // In the row ending in `12|0` each round starts from the outer `x` of 0, giving 0+1 and then
  // 0+2; a running sum would print 13. `loop.previtem` and `loop.nextitem` print nothing at the
  // ends, unlike other undefined names. In the row giving `p;pq;qp` the loop prints `p;` and
  // `pq;`, then the last and the first item of the joined list follow. Newlines after tags are
  // kept unless a dash strips them, and both CRLF and a lone CR become a plain newline.
  run_table({
      {"{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %}", R"({"n": 2})", "two"},
      {"{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %}", R"({"n": 9})", "many"},
      {"{% for x in xs %}{{ loop.index }}/{{ loop.length }}:{{ x }}{% if not loop.last %}, {% "
       "endif %}{% endfor %}",
       R"({"xs": ["a", "b", "c"]})", "1/3:a, 2/3:b, 3/3:c"},
      {"{% for x in xs %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first "
       "}}{% endfor %}",
       R"({"xs": [1, 2]})", "021True110False"},
      {"{% for x in xs %}[{{ loop.previtem }}|{{ loop.nextitem }}]{% endfor %}",
       R"({"xs": [1, 2]})", "[|2][1|]"},
      {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", R"({"d": {"z": 1, "a": [2]}})",
       "z=1;a=[2];"},
      {"{% for (k, v) in pairs %}{{ k }}{{ v }}{% endfor %}", R"({"pairs": [["a", 1], ["b", 2]]})",
       "a1b2"},
      {"{% for k in d %}{{ k }}{% endfor %}{% for c in '夜航' %}<{{ c }}>{% endfor %}",
       R"({"d": {"x": 1, "y": 2}})", "xy<夜><航>"},
      {"{% for x in xs %}{{ x }}{% else %}none{% endfor %}", R"({"xs": []})", "none"},
      {"{% for row in rows %}{% for c in row %}{{ loop.index }}{{ c }}{% endfor %};{% endfor %}",
       R"({"rows": [["a", "b"], ["c"]]})", "1a2b;1c;"},
      {"{% set n = 1 %}{% set s = 'a' ~ n %}{{ s }}", "{}", "a1"},
      {"{% if 主角 %}{{ 主角 }}{% endif %}", R"({"主角": "林舟"})", "林舟"},
      {"{% set a, b = pair %}{{ b }}{{ a }}", R"({"pair": [1, 2]})", "21"},
      {"{% set x = 0 %}{% for i in [1, 2] %}{% set x = x + i %}{{ x }}{% endfor %}|{{ x }}", "{}",
       "12|0"},
      {"{% if true %}{% set y = 'in' %}{% endif %}{{ y }}", "{}", "in"},
      {"{% set xs = [a, 'b'] %}{% set a = 'changed' %}{{ xs }}", R"({"a": "A"})", "['A', 'b']"},
      {"{% set d = cfg.inner %}{% set cfg = 1 %}{{ d.k }}", R"({"cfg": {"inner": {"k": "kept"}}})",
       "kept"},
      {"{% for x in xs %}{% set last = x %}{% endfor %}{{ last }}", R"({"xs": [1]})", "{{ last }}"},
      // Values computed during the render (not borrowed from the variables)
      // feeding methods, views, filters and loops.
      {"{% for k, v in [d][0].items() %}{{ k }}{{ v }}{% endfor %}|{{ [d][0].get('a') }}|{{ "
       "[d][0].keys() }}",
       R"({"d": {"a": [1], "b": "x"}})", "a[1]bx|[1]|dict_keys(['a', 'b'])"},
      {"{% for x in xs + ys %}{{ loop.previtem }}{{ x }};{% endfor %}{{ (xs + ys) | last }}{{ (xs "
       "+ ys)[0] }}",
       R"({"xs": ["p"], "ys": ["q"]})", "p;pq;qp"},
      {"{% set m = [d][0] %}{% set d = 0 %}{% for p in m.items() %}{% set kept = p %}{{ kept }}{% "
       "endfor %}",
       R"({"d": {"a": "b"}})", "('a', 'b')"},
      {"{% raw %}{{ keep }}{% if %}{% endraw %}", "{}", "{{ keep }}{% if %}"},
      {"{# note #}a{#- trimmed -#}  b", "{}", "ab"},
      {"a  {%- if true -%}  b  {%- endif -%}  c", "{}", "abc"},
      {"a  {%- raw -%}  x {{ y }}  {%- endraw -%}  b", "{}", "ax {{ y }}b"},
      {"x\n{% if true %}\ny\n{% endif %}\nz\n", "{}", "x\n\ny\n\nz\n"},
      {"a\r\nb\rc", "{}", "a\nb\nc"},
      {"{% for loop in xs %}{% endfor %}", R"({"xs": []})", "<error>"},
      {"{% if x %}unclosed", "{}", "<error>"},
      {"{% include 'other.txt' %}", "{}", "<error>"},
      {"{% extends 'base' %}", "{}", "<error>"},
      {"{% macro m() %}{% endmacro %}", "{}", "<error>"},
      {"{% for x in xs if x %}{% endfor %}", R"({"xs": []})", "<error>"},
      {"{% set a, b = [1] %}", "{}", "<error>"},
      {"{% for x in 5 %}{% endfor %}", "{}", "<error>"},
      {"{# open comment", "{}", "<error>"},
  });
}

TEST(TemplateSyntaxTest, LimitsStopRunawayTemplates) {
  // The limits are set low so that short templates can cross them; each row is meant to end in an
  // error, not in cut-off output.
  TemplateLimits limits;
  limits.max_output_bytes = 1000;
  limits.max_loop_iterations = 50;
  limits.max_nesting_depth = 16;

  struct LimitCase {
    std::string text;
    const char* variables;
  };
  // The first row needs 64 inner rounds, above 50. The rows with six `set` steps print nothing, so
  // the limit must also count values being built: 26 letters doubled six times are 26 * 64 = 1664
  // bytes, above 1000. Joining lists reaches the same total with 64 items, and `[l, l]` does so
  // through nesting, where one list is referred to twice at each level. The row of 20 parentheses
  // passes the nesting limit of 16.
  const std::vector<LimitCase> cases = {
      {"{% for a in xs %}{% for b in xs %}x{% endfor %}{% endfor %}",
       R"({"xs": [1, 2, 3, 4, 5, 6, 7, 8]})"},
      {"{% for x in xs %}{{ big }}{% endfor %}",
       R"({"xs": [1, 2, 3], "big": "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"})"},
      {"{% set s = 'abcdefghijklmnopqrstuvwxyz' %}" +
           std::string("{% set s = s ~ s %}{% set s = s ~ s %}{% set s = s ~ s %}{% set s = s ~ s "
                       "%}{% set s = s ~ s %}{% set s = s ~ s %}"),
       "{}"},
      {"{% set l = ['abcdefghijklmnopqrstuvwxyz'] %}" +
           std::string("{% set l = l + l %}{% set l = l + l %}{% set l = l + l %}{% set l = l + l "
                       "%}{% set l = l + l %}{% set l = l + l %}"),
       "{}"},
      {"{% set l = ['abcdefghijklmnopqrstuvwxyz'] %}" +
           std::string("{% set l = [l, l] %}{% set l = [l, l] %}{% set l = [l, l] %}{% set l = [l, "
                       "l] %}{% set l = [l, l] %}{% set l = [l, l] %}"),
       "{}"},
      {"{{ " + std::string(20, '(') + "1" + std::string(20, ')') + " }}", "{}"},
      // Chains grow the tree without nesting the text.
      {[] {
         // Without a limit this chain would be harmless to evaluate: `a` is undefined, so it would
         // print `{{ a }}`. The error therefore comes from the size of the expression, not from
         // its value.
         std::string chain = "{{ a";
         for (int i = 0; i < 5000; ++i) chain += " or a";
         return chain + " }}";
       }(),
       "{}"},
      {"{{ a" +
           [] {
             std::string chain;
             for (int i = 0; i < 5000; ++i) chain += ".b";
             return chain;
           }() +
           " }}",
       "{}"},
      {[] {
         std::string nested;
         // Twenty open blocks pass the depth of 16 although every one is closed and its condition
         // is true, so this is rejected for its depth and not for its form.
         for (int i = 0; i < 20; ++i) nested += "{% if true %}";
         for (int i = 0; i < 20; ++i) nested += "{% endif %}";
         return nested;
       }(),
       "{}"},
  };
  for (const auto& row : cases) {
    // The generated chains run to thousands of characters, so only the start of the text goes into
    // a failure message.
    SCOPED_TRACE(row.text.substr(0, 80));
    EXPECT_EQ(render_syntax(row.text, row.variables, limits), "<error>");
  }
  // Within the limits the same shapes render.
  EXPECT_EQ(render_syntax("{% for a in xs %}{% for b in xs %}x{% endfor %}{% endfor %}",
                          R"({"xs": [1, 2, 3]})", limits),
            "xxxxxxxxx");
}

}  // namespace
}  // namespace vellumor::infrastructure::prompts
