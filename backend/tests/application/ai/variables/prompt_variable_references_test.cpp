/*
 * Covers the path from a prompt's text to the input bindings it needs. Placeholders are scanned
 * out of the two template texts, shortened to a known key where one matches, and compared with the
 * existing bindings; a reference that none covers gets a new required binding with a derived
 * alias, scope and stage. The tests also pin where the template's rules for scope and stage part
 * from the Hub's. No state is shared between them.
 */
#include <gtest/gtest.h>

#include "application/ai/variables/prompt_variable_references.h"
#include "domain/variables/variable_keys.h"

using namespace vellumor::application;

namespace {

// Both template texts are scanned into one sorted set, and single braces count as well as double.
// A filter is cut off, so "hero.name | default('')" gives "hero.name". Arithmetic, block tags and
// names with a leading underscore give nothing.
TEST(PromptVariableReferencesTest, FindsPlaceholderPathsOnly) {
  const auto references = prompt_declared_variable_keys(
      "{{ hero.name | default('') }} {beat_index} {{ _private }} {% if x %}{% endif %} {{ a + b }}",
      "{{ items[-1] }} { # note } {{ a.b + 1 }} {{ world.core_rules[0].name }}");
  EXPECT_EQ(references, (std::set<std::string>{"beat_index", "hero.name", "items[-1]",
                                               "world.core_rules[0].name"}));
  EXPECT_TRUE(prompt_declared_variable_keys("", "").empty());
}

TEST(PromptVariableReferencesTest, NormalisesReferencesToTheLongestKnownRoot) {
  // The longest match wins, so "novel.characters.list[0].name" stops at "novel.characters.list"
  // and not at "novel.characters". The blank entry must match nothing.
  const std::set<std::string> known = {"chapter", "novel.characters", "novel.characters.list", " "};
  EXPECT_EQ(normalize_declared_variable_reference("chapter.outline[0]", known), "chapter");
  EXPECT_EQ(normalize_declared_variable_reference("novel.characters.list[0].name", known),
            "novel.characters.list");
  // A root matches only up to a "." or "[", so "chapterx" is trimmed but not reduced to "chapter".
  EXPECT_EQ(normalize_declared_variable_reference(" chapterx ", known), "chapterx");
  EXPECT_EQ(normalize_declared_variable_keys({"chapter.a", "chapter[1]", "", "beat"}, known),
            (std::set<std::string>{"beat", "chapter"}));
  EXPECT_EQ(prompt_reference_root("hero.name[0]"), "hero");
  EXPECT_EQ(prompt_reference_root("[0]"), "");
}

TEST(PromptVariableReferencesTest, AliasesAreIdentifiers) {
  EXPECT_EQ(alias_for_variable_key("novel.setup.title"), "novel_setup_title");
  // Nothing usable is left of this key once dots, underscores and Chinese characters are gone, so
  // the fixed fallback name is used.
  EXPECT_EQ(alias_for_variable_key("._书名."), "custom_variable");
  EXPECT_EQ(alias_for_variable_key("items[0]"), "items_0");
}

TEST(PromptVariableReferencesTest, TemplateRulesDifferFromHubRules) {
  struct Case {
    const char* key;
    const char* template_scope;
    const char* template_stage;
    const char* hub_scope;
    const char* hub_stage;
  };
  // In these cases the scopes differ only for the bare key "novel". The stages agree for
  // novel.setup.premise, plot.outline and characters.list, and elsewhere the Hub answers "runtime"
  // where the template rules name a working stage. Swapping one pair of functions for the other
  // would therefore regroup variables.
  const Case kCases[] = {
      {"novel.title", "novel", "setup", "novel", "runtime"},
      {"novel.setup.premise", "novel", "setup", "novel", "setup"},
      {"novel.style.guide", "novel", "setup", "novel", "runtime"},
      {"chapter.outline", "chapter", "planning", "chapter", "runtime"},
      {"beat.current", "beat", "writing", "beat", "runtime"},
      {"plot.outline", "novel", "planning", "novel", "planning"},
      {"characters.list", "novel", "characters", "novel", "characters"},
      {"novel", "novel", "writing", "runtime", "runtime"},
      {"chapter.postprocess_notes", "chapter", "postprocess", "chapter", "runtime"},
  };
  for (const auto& [key, template_scope, template_stage, hub_scope, hub_stage] : kCases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(infer_variable_scope(key), template_scope);
    EXPECT_EQ(infer_variable_stage(key), template_stage);
    EXPECT_EQ(vellumor::domain::hub_variable_scope(key), hub_scope);
    EXPECT_EQ(vellumor::domain::hub_variable_stage(key), hub_stage);
  }
}

}  // namespace

namespace {

vellumor::domain::VariableBinding bound(const std::string& alias, const std::string& key,
                                        bool enabled = true) {
  vellumor::domain::VariableBinding made;
  made.alias = alias;
  made.variable_key = key;
  made.enabled = enabled;
  return made;
}

TEST(PromptDeclaredInputBindingsTest, AddsRequiredDraftBindingsForUncoveredReferences) {
  auto none = prompt_declared_input_bindings({}, "{{ novel.title }}", "");
  ASSERT_EQ(none.bindings.size(), 1u);
  const auto& added = none.bindings[0];
  EXPECT_EQ(added.alias, "novel_title");
  EXPECT_EQ(added.variable_key, "novel.title");
  EXPECT_TRUE(added.required);
  EXPECT_EQ(added.source, "prompt_draft");
  EXPECT_EQ(added.scope, "novel");
  EXPECT_EQ(added.stage, "setup");
  EXPECT_EQ(added.display_name, "novel.title");
  EXPECT_EQ(none.added,
            (std::vector<std::pair<std::string, std::string>>{{"novel_title", "novel.title"}}));

  // "novel_title" is already the alias of another key, so the new binding takes the suffix "_2"
  // instead of replacing it.
  auto taken = prompt_declared_input_bindings({bound("novel_title", "novel.setup.title")},
                                              "{{ novel.title }}", "");
  ASSERT_EQ(taken.bindings.size(), 2u);
  EXPECT_EQ(taken.bindings[1].alias, "novel_title_2");

  // Each reference is covered in its own way: chapter.outline[0] by the root "chapter", hero.name
  // by the alias "hero", and x.hero.age by the key "x.hero".
  auto covered = prompt_declared_input_bindings(
      {bound("chapter", "chapter"), bound("hero", "x.hero")},
      "{{ chapter.outline[0] }} {{ hero.name }} {{ x.hero.age }}", "");
  EXPECT_EQ(covered.bindings.size(), 2u);
  EXPECT_TRUE(covered.added.empty());

  // A disabled binding reads nothing, but its key and alias stay bound.
  auto disabled =
      prompt_declared_input_bindings({bound("beat", "beat.current", false)}, "{beat.current}", "");
  EXPECT_EQ(disabled.added, (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_TRUE(is_reference_to_existing_binding("hero.name", {bound("hero", "x")}));
  // This check looks at enabled bindings only, unlike the call above, which adds nothing for a key
  // that a disabled binding holds.
  EXPECT_FALSE(is_reference_to_existing_binding("hero.name", {bound("hero", "x", false)}));
  EXPECT_TRUE(is_reference_to_existing_binding("x.hero[1]", {bound("h", "x.hero")}));
  // Sharing leading letters is not enough; the bound key must be followed by "." or "[".
  EXPECT_FALSE(is_reference_to_existing_binding("x.heroes", {bound("h", "x.hero")}));
}

}  // namespace
