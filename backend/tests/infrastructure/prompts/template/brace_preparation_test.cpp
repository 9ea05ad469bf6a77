/*
 * Checks how prompt texts with mixed brace styles are made ready for the template engine.
 * prepare_template sets expressions aside behind numbered marks, collapses the doubled braces left
 * over, and puts the expressions back in order of their numbers. The tests cover the plain
 * conversions, texts that already contain such marks, and the size limit on restoring them. Two
 * smaller helpers for older placeholders and JSON blocks are checked at the end.
 */
#include "infrastructure/prompts/template/brace_preparation.h"

#include <gtest/gtest.h>

#include "infrastructure/prompts/template/template_error.h"

namespace vellumor::infrastructure::prompts {
namespace {

constexpr std::size_t kLimit = 1 << 20;

TEST(BracePreparationTest, TurnsBothPlaceholderFormsIntoExpressionsAndCollapsesEscapedBraces) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The triple-brace row shows the passes at work: the inner expression becomes mark 0, the single
  // braces around it then form mark 1, and since mark 0 is restored first, its name stays in the
  // result.
  const Case cases[] = {
      {"", ""},
      {"plain 文本", "plain 文本"},
      {R"({{"title": "{title}", "tags": []}} 请用{{ style }}风格)",
       R"({"title": "{{ title }}", "tags": []} 请用{{ style }}风格)"},
      {R"({"a": 1})", R"({"a": 1})"},
      {"{name}", "{{ name }}"},
      {"{ name }", "{{ name }}"},
      {"{{name}}", "{{ name }}"},
      {"{{   a.b | upper   }}", "{{ a.b | upper }}"},
      {"{{\u3000name\u3000}}", "{{ name }}"},
      {"{{ 主角 }} {{ 123 }} {主角}", "{ 主角 } { 123 } {主角}"},
      {"{{- name -}}", "{- name -}"},
      {"{% if x %}{x}{% endif %}{# c #}", "{% if x %}{{ x }}{% endif %}{# c #}"},
      {"{ %x}", "{ %x}"},
      {"{a.b}", "{a.b}"},
      {"{{{ name }}}", "{{ __VELLUMOR_VAR_0__ }}"},
      {"{{{{x}}}}", "{{{ x }}}"},
      {"{{ a }}{{ b }}{c}{{ d }}", "{{ a }}{{ b }}{{ c }}{{ d }}"},
      {"{{ a {b} }}", "{ a {{ b }} }"},
      {"{{ a }}}", "{{ a }}}"},
      {"line\n{{ x }}\n", "line\n{{ x }}\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(prepare_template(row.text, kLimit), row.expected);
  }
}

TEST(BracePreparationTest, MarksWrittenByTheAuthorAreReplacedInCreationOrder) {
  // The expression of the second mark names the first one; sequential
  // replacement leaves it as written.
  EXPECT_EQ(prepare_template("{{ a }} __VELLUMOR_VAR_1__ {b}", kLimit), "{{ a }} {{ b }} {{ b }}");
  // Mark 0 holds an expression that names mark 1. Restoring 0 brings that name into the text, so
  // restoring 1 then replaces it in both places.
  EXPECT_EQ(prepare_template("{{ x ~ '__VELLUMOR_VAR_1__' }} {y}", kLimit),
            "{{ x ~ '{{ y }}' }} {{ y }}");
}

TEST(BracePreparationTest, SelfReferencingMarksCannotGrowWithoutBound) {
  // Each expression names the next mark twice; restored one after another
  // the text doubles per mark.
  std::string text;
  // Forty marks would mean some 2^40 copies, and kLimit is 2^20, so the limit has to stop the work
  // partway.
  for (int i = 0; i < 40; ++i) {
    text += "{{ v" + std::to_string(i) + " ~ '__VELLUMOR_VAR_" + std::to_string(i + 1) +
            "__ __VELLUMOR_VAR_" + std::to_string(i + 1) + "__' }}";
  }
  EXPECT_THROW(prepare_template(text, kLimit), TemplateError);
}

TEST(BracePreparationTest, LegacyPlaceholdersAndJsonBlocks) {
  EXPECT_EQ(_legacy_to_jinja2("写{topic}，{ tone }风格，{{ keep }} {a.b}"),
            "写{{ topic }}，{{ tone }}风格，{{ keep }} {a.b}");
  // Doubled braces that hold JSON or nothing are wrapped as raw, while a plain name stays an
  // expression.
  EXPECT_EQ(_escape_json_blocks(R"(x {{"a": 1}} {{ name }} {{ }})"),
            R"(x {% raw %}{{"a": 1}}{% endraw %} {{ name }} {% raw %}{{ }}{% endraw %})");
  // A block already marked raw is not wrapped again.
  EXPECT_EQ(_escape_json_blocks(R"({% raw %}{{"a": 1}}{% endraw %})"),
            R"({% raw %}{{"a": 1}}{% endraw %})");
}

}  // namespace
}  // namespace vellumor::infrastructure::prompts
