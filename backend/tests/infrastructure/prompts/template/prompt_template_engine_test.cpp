/*
 * Exercises the engine that turns a system and a user template plus JSON variables into a result
 * with texts, name lists, warnings and errors. A text first goes through the template syntax; if
 * that rejects it or hits a limit, the stored text is rendered again by the plain fallback.
 * Schemas are optional: they add errors to a result without stopping the rendering, and they
 * supply the sample values for a mock render. The last test shares one engine between threads,
 * since cached templates must give the same output under concurrent use.
 */
#include "infrastructure/prompts/template/prompt_template_engine.h"

#include <gtest/gtest.h>

#include <thread>

namespace vellumor::infrastructure::prompts {
namespace {

using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// Lets the tables compare name lists without fixing the order in which the engine reports them.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A null `fallback` means that there is no default, so a required variable made this way is
// reported when its value is absent.
VariableSchema schema(std::string name, VariableType type, bool required = false,
                      Json fallback = nullptr) {
  VariableSchema made;
  made.name = std::move(name);
  made.type = type;
  made.required = required;
  made.default_ = std::move(fallback);
  return make_variable_schema(made);
}

TEST(PromptTemplateEngineTest, RendersBothFormsAndSortsNamesIntoFilledAndMissing) {
  PromptTemplateEngine engine;
  struct Case {
    const char* text;
    const char* variables;
    const char* expected;
    Names missing;
    Names rendered;
  };
  // In these rows a name is missing only if its own placeholder is still in the output. `{{
  // hero.name }}` leaves `{{ name }}` and `{{ hero | upper }}` leaves `{{ HERO }}`, so both count
  // as rendered. A null value prints None and counts as rendered too. Doubled braces that do not
  // hold a recognised name are taken as escapes and collapse to single ones, which is how the JSON
  // example and `{{ 主角 }}` come out. `{hero}` is brought into the double form first, so it comes
  // back as `{{ hero }}`.
  const Case cases[] = {
      {R"({{"title": "{title}", "tags": []}} 请用{{ style }}风格)",
       R"({"title": "夜航", "style": "冷峻"})",
       R"({"title": "夜航", "tags": []} 请用冷峻风格)",
       {},
       {"style", "title"}},
      {"主角：{{ hero }}", "{}", "主角：{{ hero }}", {"hero"}, {}},
      {"主角：{hero}", "{}", "主角：{{ hero }}", {"hero"}, {}},
      {"[{{ hero }}]", R"({"hero": null})", "[None]", {}, {"hero"}},
      {"{{ hero.name }}", R"({"hero": {"age": 1}})", "{{ name }}", {}, {"hero.name"}},
      {"{{ hero | default('无名') }}", "{}", "无名", {}, {"hero"}},
      {"{{ hero | upper }}", "{}", "{{ HERO }}", {}, {"hero"}},
      {"{{ 主角 }}|{{ 123 }}|{主角}", R"({"主角": "x"})", "{ 主角 }|{ 123 }|{主角}", {}, {}},
      {"{{- name -}}", R"({"name": "x"})", "{- name -}", {}, {}},
      {"{% for c in cast %}{{ c }}、{% endfor %}\n",
       R"({"cast": ["甲", "乙"]})",
       "甲、乙、\n",
       {},
       {"c"}},
      {"{{ a }}{{ a }}{b}", R"({"b": 0})", "{{ a }}{{ a }}0", {"a"}, {"b"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const RenderResult result = engine.render("", row.text, Json::parse(row.variables));
    EXPECT_EQ(result.user, row.expected);
    EXPECT_EQ(sorted(result.missing_variables), row.missing);
    EXPECT_EQ(sorted(result.rendered_variables), row.rendered);
    // A missing variable alone is not a failure; it shows up only in the name list and the
    // warnings.
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.errors.empty());
  }
}

TEST(PromptTemplateEngineTest, WarnsOnceAboutMissingNamesAcrossBothTemplates) {
  PromptTemplateEngine engine;
  const RenderResult result = engine.render("你是{{ role }}。", "写{{ role }}的{topic}，{{ hero }}",
                                            Json{{"hero", "林舟"}});
  EXPECT_EQ(result.system, "你是{{ role }}。");
  EXPECT_EQ(result.user, "写{{ role }}的{{ topic }}，林舟");
  // `role` is used in both templates but listed once, and one warning covers the names of both.
  EXPECT_EQ(result.missing_variables, (Names{"role", "topic"}));
  EXPECT_EQ(result.rendered_variables, (Names{"hero"}));
  EXPECT_EQ(result.warnings, (Names{"以下变量未提供值，保留为占位符：role, topic"}));
  EXPECT_TRUE(result.success);
}

TEST(PromptTemplateEngineTest, TextsTheSyntaxCannotRenderGoToTheFallbackRenderer) {
  PromptTemplateEngine engine;
  struct Case {
    const char* text;
    const char* variables;
    const char* expected;
  };
  // The fallback differs visibly from the syntax: a null `hero` prints nothing instead of None,
  // and statement tags stay in the text. In the last row `-` between two values is not supported,
  // so the whole text falls back and only `{total}` is filled, giving `{{ total - 1 }} 3`.
  const Case cases[] = {
      // Reading a field of an absent variable fails the syntax; the stored text
      // is rendered plainly, doubled braces of the JSON example stay doubled.
      {R"({{ hero.name }} {{"k": 1}} {mood})", R"({"mood": "平静"})",
       R"({{ hero.name }} {{"k": 1}} 平静)"},
      // A flat name with a dot is only reachable by the fallback's whole-path rule.
      {"{{ hero.name }}", R"({"hero.name": "林舟"})", "林舟"},
      {"{{ hero }}{% include 'x.txt' %}", R"({"hero": null})", "{% include 'x.txt' %}"},
      {"{{ x | title }}", R"({"x": "a"})", "{{ x | title }}"},
      {"{% if a %}", R"({"a": 1})", "{% if a %}"},
      {"{{ total - 1 }} {total}", R"({"total": 3})", "{{ total - 1 }} 3"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const RenderResult result = engine.render("", row.text, Json::parse(row.variables));
    EXPECT_EQ(result.user, row.expected);
    // The name lists stay empty on this path even when a placeholder survives, as `{{ hero.name
    // }}` does in the first row. Callers cannot read an empty list as proof that everything was
    // filled.
    EXPECT_TRUE(result.missing_variables.empty());
    EXPECT_TRUE(result.rendered_variables.empty());
    EXPECT_TRUE(result.warnings.empty());
  }
}

TEST(PromptTemplateEngineTest, WithTheSyntaxOffEveryRenderIsPlain) {
  PromptTemplateEngine engine(/*use_jinja2=*/false);
  const RenderResult result =
      engine.render("{{ a }}", "{% if b %}{b}{% endif %} {{ c | upper }} {{ none_value }}",
                    Json{{"a", 1}, {"b", "x"}, {"none_value", nullptr}});
  EXPECT_EQ(result.system, "1");
  // The condition tags are kept while the `{b}` between them is filled. `c` carries a filter and
  // is left as written, and the null value becomes an empty string, hence the trailing space.
  EXPECT_EQ(result.user, "{% if b %}x{% endif %} {{ c | upper }} ");
  EXPECT_TRUE(result.missing_variables.empty());
  EXPECT_TRUE(result.warnings.empty());
}

TEST(PromptTemplateEngineTest, RunawayTemplatesStopAndRenderPlainly) {
  TemplateLimits limits;
  limits.max_loop_iterations = 100;
  limits.max_output_bytes = 4096;
  PromptTemplateEngine engine(/*use_jinja2=*/true, limits);
  Json variables = {{"xs", Json::array()}, {"name", "林舟"}};
  for (int i = 0; i < 20; ++i) variables["xs"].push_back(i);

  // Two nested loops over 20 items need 400 inner iterations, above the 100 allowed. The fallback
  // then starts from the stored text, so `{name}` is filled and the loop tags remain.
  const RenderResult loops = engine.render(
      "", "{name}{% for a in xs %}{% for b in xs %}.{% endfor %}{% endfor %}", variables);
  EXPECT_EQ(loops.user, "林舟{% for a in xs %}{% for b in xs %}.{% endfor %}{% endfor %}");

  const RenderResult output =
      engine.render("", "{name}{% for a in xs %}{{ xs }}{{ xs }}{{ xs }}{% endfor %}", variables);
  // This text is 70 bytes long. Three copies in each of 20 rounds make 4200 bytes, above 4096,
  // while 20 rounds stay within the loop limit, so it is the output limit that stops this
  // template. The fallback does not run the loop and prints the list only three times.
  const std::string list = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]";
  EXPECT_EQ(output.user, "林舟{% for a in xs %}" + list + list + list + "{% endfor %}");
}

TEST(PromptTemplateEngineTest, ValidatesValuesAgainstSchemas) {
  PromptTemplateEngine engine;
  VariableSchema mood = schema("mood", VariableType::kEnum);
  mood.enum_values = {"calm", "tense"};
  const SchemaMap schemas = {
      {"outline", schema("outline", VariableType::kString, /*required=*/true)},
      {"summary", schema("summary", VariableType::kString, /*required=*/true, "无")},
      {"count", schema("count", VariableType::kInteger)},
      {"ratio", schema("ratio", VariableType::kFloat)},
      {"mood", mood},
      {"cast", schema("cast", VariableType::kList, /*required=*/true)},
  };
  // An empty string counts as absent for the required `outline`, but an empty list satisfies the
  // required `cast`. `summary` is left out and passes because it has a default. `true` is not
  // accepted as an integer, while the integer 2 is accepted for the float `ratio`.
  const Json variables = {
      {"outline", ""}, {"count", true}, {"ratio", 2}, {"mood", "angry"}, {"cast", Json::array()}};

  const ValidationResult result = engine.validate(variables, schemas);
  EXPECT_FALSE(result.is_valid);
  EXPECT_EQ(result.errors, (Names{"必填变量 'outline' 缺失且无默认值",
                                  "变量 'count' 期望类型 integer，实际为 bool",
                                  "变量 'mood' 期望类型 enum(['calm', 'tense'])，实际为 str"}));
  EXPECT_EQ(result.missing_required, (Names{"outline"}));
  // Type mismatches are repeated here without the missing-variable message, so `errors` is the
  // full list and this one a part of it.
  EXPECT_EQ(result.type_mismatches,
            (Names{"变量 'count' 期望类型 integer，实际为 bool",
                   "变量 'mood' 期望类型 enum(['calm', 'tense'])，实际为 str"}));
  EXPECT_TRUE(result.warnings.empty());

  // A schema failure is reported but the texts are rendered all the same,
  // and the missing-name warning gives way to the errors.
  const RenderResult rendered = engine.render("", "{outline}{{ other }}", variables, schemas);
  EXPECT_FALSE(rendered.success);
  EXPECT_EQ(rendered.errors, result.errors);
  EXPECT_EQ(rendered.missing_required, (Names{"outline"}));
  // `outline` was supplied as an empty string, so it prints as nothing although validation reports
  // it as missing.
  EXPECT_EQ(rendered.user, "{{ other }}");
  EXPECT_EQ(rendered.missing_variables, (Names{"other"}));
  EXPECT_TRUE(rendered.warnings.empty());
}

TEST(PromptTemplateEngineTest, ValidateValueNamesTheKindOfAWrongValue) {
  struct Case {
    VariableType type;
    Json value;
    const char* message;
  };
  // The expected type uses the schema's own name and the actual one a Python-style name such as
  // `str` or `dict`. Booleans are a kind of their own and fail as floats, whereas an integer
  // passes as a float. Null passes for the optional string, and a valid value carries an empty
  // message.
  const Case cases[] = {
      {VariableType::kString, 3, "变量 'v' 期望类型 string，实际为 int"},
      {VariableType::kInteger, 1.5, "变量 'v' 期望类型 integer，实际为 float"},
      {VariableType::kFloat, false, "变量 'v' 期望类型 float，实际为 bool"},
      {VariableType::kBoolean, "true", "变量 'v' 期望类型 boolean，实际为 str"},
      {VariableType::kList, Json::object(), "变量 'v' 期望类型 list，实际为 dict"},
      {VariableType::kObject, Json::array(), "变量 'v' 期望类型 object，实际为 list"},
      {VariableType::kEnum, 1, "变量 'v' 期望类型 enum([])，实际为 int"},
      {VariableType::kFloat, 2, ""},
      {VariableType::kInteger, 0, ""},
      {VariableType::kBoolean, false, ""},
      {VariableType::kString, nullptr, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.message);
    const ValueCheck check = schema("v", row.type).validate_value(row.value);
    EXPECT_EQ(check.valid, std::string(row.message).empty());
    EXPECT_EQ(check.message, row.message);
  }
}

TEST(PromptTemplateEngineTest, MockRenderUsesSampleValuesAndReportsUnregisteredNames) {
  PromptTemplateEngine engine;
  VariableSchema tone = schema("tone", VariableType::kEnum);
  tone.enum_values = {"冷峻", "温和"};
  VariableSchema hero = schema("hero", VariableType::kString);
  hero.display_name = "主角";
  // Each entry shows one source of a sample value. `hero` has no default and gives its display
  // name in brackets, `tone` gives its first enum value, and the other types give their zero or
  // empty value. `note` has an empty default, which wins over the bracketed form, so the text
  // shows `[]` and not `[[note]]`.
  const SchemaMap schemas = {
      {"hero", hero},
      {"count", schema("count", VariableType::kInteger)},
      {"ratio", schema("ratio", VariableType::kFloat)},
      {"done", schema("done", VariableType::kBoolean)},
      {"tone", tone},
      {"cast", schema("cast", VariableType::kList)},
      {"meta", schema("meta", VariableType::kObject)},
      {"note", schema("note", VariableType::kString, /*required=*/false, "")},
  };
  const RenderResult result =
      engine.mock_render("{{ hero }}",
                         "{count}|{{ ratio }}|{{ done }}|{{ tone }}|{{ cast }}|{{ meta }}|[{{ note "
                         "}}]|{zeta}|{{ alpha }}",
                         schemas);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.system, "[主角]");
  EXPECT_EQ(result.user, "0|0.0|False|冷峻|[]|{}|[]|{{ zeta }}|{{ alpha }}");
  EXPECT_EQ(sorted(result.missing_variables), (Names{"alpha", "zeta"}));
  ASSERT_EQ(result.warnings.size(), 2u);
  // The unregistered names come second among the warnings and are sorted: the text uses `zeta`
  // before `alpha`, yet `alpha` is listed first.
  EXPECT_EQ(result.warnings[1], "以下变量在模板中使用但未在 Schema 中注册：alpha, zeta");
}

TEST(PromptTemplateEngineTest, MockRenderOfAnEnumWithoutValuesFailsItsOwnSample) {
  PromptTemplateEngine engine;
  const RenderResult result =
      engine.mock_render("", "{{ style }}", {{"style", schema("style", VariableType::kEnum)}});
  // With no enum value to pick, the sample becomes the bracketed name. An empty enum accepts no
  // string, so validation rejects the sample, but the text is still rendered with it.
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.user, "[style]");
  EXPECT_EQ(result.errors, (Names{"变量 'style' 期望类型 enum([])，实际为 str"}));
}

TEST(PromptTemplateEngineTest, ConcurrentRendersOfCachedTemplatesAgree) {
  // The cache is shared by every thread of a process; renders of the same
  // and of different texts at once must not disturb each other.
  PromptTemplateEngine engine;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int thread_index = 0; thread_index < 8; ++thread_index) {
    threads.emplace_back([&engine, &mismatches, thread_index] {
      for (int round = 0; round < 200; ++round) {
        // The remainder gives only seven distinct texts for 1600 renders, so threads keep meeting
        // on the same cached templates while their values differ.
        const std::string text =
            "{% for x in xs %}{{ x }}{% endfor %}#" + std::to_string(round % 7);
        const Json variables = {{"xs", {thread_index, round}}};
        // Thread 3 in round 9 renders `xs` as [3, 9] and expects `39#2`; a value leaking from
        // another thread would change the digits.
        const std::string expected =
            std::to_string(thread_index) + std::to_string(round) + "#" + std::to_string(round % 7);
        if (engine.render("", text, variables).user != expected) ++mismatches;
      }
    });
  }
  // The threads hold references to `engine` and `mismatches`, so they must be joined before the
  // count is read and before either goes out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vellumor::infrastructure::prompts
