/*
 * Checks how a call's bindings become a variable plan and how that plan feeds a template. A test
 * stores values in a real Hub, saves a binding set and resolves it with explicit values and a call
 * context. The plan holds the rendered and raw aliases, the origin of each value, the missing
 * inputs and a hashed snapshot for review. The context given when storing must match the one the
 * call is resolved in, so both helpers default to novel n1. Later tests cover the building of
 * context keys, the narrowing of structured values and the nesting of dotted names.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/ai/variables/hub_invocation_port.h"
#include "application/ai/variables/prompt_render_variables.h"
#include "application/ai/variables/variable_resolver.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace vellumor::application {
namespace {
using domain::VariableBinding;

constexpr const char* kNovel = "novel_id:n1";

VariableBinding binding(const std::string& alias, const std::string& key, bool required = false) {
  VariableBinding made;
  made.alias = alias;
  made.variable_key = key;
  made.required = required;
  return made;
}

// A real SQLite Hub holding one input binding set "node:input:v1".
class VariableResolverTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    hub_ = std::make_unique<persistence::SqliteVariableHubRepository>(*db_);
    definition_.operation = "test.op";
    definition_.node_key = "node";
    definition_.input_binding_set_id = "node:input:v1";
  }

  // Each call writes a value for the key, and repeated calls add versions instead of separate
  // variables. The stage is set to "setup" for every key, whatever its prefix says.
  void store(const std::string& key, const nlohmann::ordered_json& value,
             const std::string& context = kNovel, const std::string& session = "",
             const std::string& display_name = "") {
    domain::VariableWrite write;
    write.key = key;
    write.value = value;
    write.context_key = context;
    write.source_session_id = session;
    write.display_name = display_name;
    write.stage = "setup";
    hub_->set_value(write);
  }

  // Saves the bindings before resolving, because the resolver gets just the definition and finds
  // them in the Hub by the set id.
  domain::VariablePlan resolve(const std::vector<VariableBinding>& bindings,
                               const nlohmann::json& explicit_values = nlohmann::json::object(),
                               const nlohmann::json& context = nlohmann::json{{"novel_id", "n1"}}) {
    hub_->set_bindings(definition_.input_binding_set_id, definition_.node_key, bindings);
    return VariableResolver(*hub_).resolve(definition_, explicit_values, context);
  }

  // The pointer leads into the plan's own items, so the plan must outlive it. It is null when no
  // item has the alias, so callers dereference it only for aliases they have bound.
  static const nlohmann::json* item_of(const domain::VariablePlan& plan, const std::string& alias) {
    for (const auto& item : plan.resolution_items) {
      if (item["alias"] == alias) return &item;
    }
    return nullptr;
  }
  static std::vector<std::string> snapshot_keys(const domain::VariablePlan& plan) {
    std::vector<std::string> keys;
    for (const auto& item : plan.snapshot_items) keys.push_back(item["key"]);
    return keys;
  }

  std::unique_ptr<persistence::SqliteVariableHubRepository> hub_;
  domain::InvocationDefinition definition_;
};

// Nothing is stored in the Hub here, so each alias shows one fallback: an explicit value, a
// default, or none. A required alias left without a value ends up in required_missing, while an
// optional one is simply absent.
TEST_F(VariableResolverTest, ExplicitValuesThenHubThenDefaults) {
  VariableBinding with_default = binding("hint", "chapter.hint");
  // An empty string is still a default. The alias exists with the value "" and the lineage
  // "default", unlike "extra", which has no default and no alias.
  with_default.default_value = "";
  VariableBinding disabled = binding("off", "chapter.off");
  disabled.enabled = false;
  const auto plan = resolve(
      {binding("goal", "chapter.goal", true), binding("extra", "chapter.extra"), with_default,
       disabled, binding("must", "chapter.must", true), binding("empty", "chapter.empty")},
      nlohmann::json{{"goal", "破局"}, {"off", {{"a", 1}}}, {"empty", nullptr}});

  EXPECT_EQ(plan.aliases["goal"], "破局");
  EXPECT_EQ(plan.lineage.at("goal"), "explicit");
  // The item's status describes the Hub lookup and not the final outcome, so it reads "missing"
  // even though the explicit value filled the alias.
  EXPECT_EQ((*item_of(plan, "goal"))["status"], "missing");
  EXPECT_EQ((*item_of(plan, "goal"))["required"], true);
  EXPECT_FALSE(plan.aliases.contains("extra"));
  EXPECT_EQ((*item_of(plan, "extra"))["required"], false);
  EXPECT_EQ(plan.aliases["hint"], "");
  EXPECT_EQ(plan.lineage.at("hint"), "default");
  EXPECT_EQ((*item_of(plan, "off"))["status"], "invalid");
  EXPECT_EQ((*item_of(plan, "off"))["source"], "disabled");
  EXPECT_EQ(plan.aliases["off"], (nlohmann::json{{"a", 1}}));  // as given, unrendered
  // An explicit null counts as given: the alias is present with a null value and its lineage is
  // "explicit".
  EXPECT_TRUE(plan.aliases.contains("empty"));
  EXPECT_TRUE(plan.aliases["empty"].is_null());
  EXPECT_EQ(plan.lineage.at("empty"), "explicit");
  EXPECT_EQ(plan.required_missing, std::vector<std::string>{"must"});
  // Stored bindings come back by alias.
  EXPECT_EQ(plan.diagnostics, (std::vector<std::string>{"必填变量缺失: must", "变量 off 已禁用"}));
  EXPECT_FALSE(plan.ok());
}

TEST_F(VariableResolverTest, HubValuesCarryLineagePublicAliasesAndSnapshotGroups) {
  // Three writes to one key, so the value read is the last one and its version_number is 3.
  store("novel.setup.title", "甲");
  store("novel.setup.title", "乙");
  store("novel.setup.title", "夜航", kNovel, "session-S", "书名");
  store("novel.setup.tone", "冷峻");
  store("novel.style.guide", "短句");
  // A runtime value in the same context, which the listing of story facts in the snapshot must
  // leave out.
  store("runtime.cursor", 3);
  VariableBinding tone = binding("tone_hint", "novel.setup.tone");
  // Keeps the alias "tone_hint" out of the review snapshot, while its value still reaches the
  // prompt aliases.
  tone.source = "runtime_only";
  VariableBinding title = binding("title", "novel.setup.title");
  title.scope = "novel";
  title.stage = "setup";
  const auto plan = resolve({title, tone});

  EXPECT_EQ(plan.lineage.at("title"), "session-S");
  // A bound key is also offered under names derived from it, so templates can use the full key or
  // a shorter form. These names carry the same value and lineage as the binding.
  for (const char* name : {"novel.setup.title", "novel_setup.title", "setup.title"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(plan.aliases[name], "夜航");
    EXPECT_EQ(plan.lineage.at(name), "session-S");
  }
  const nlohmann::json& item = *item_of(plan, "title");
  EXPECT_EQ(item["status"], "resolved");
  EXPECT_EQ(item["version_number"], 3);
  EXPECT_EQ(item["display_name"], "书名");
  EXPECT_EQ(item["context_key"], kNovel);
  EXPECT_EQ(plan.aliases["tone_hint"], "冷峻");
  // The runtime-only binding stays out; its public names, which have no
  // binding, are shown; the listing adds the context's other story facts.
  EXPECT_EQ(snapshot_keys(plan),
            (std::vector<std::string>{"title", "novel.setup.title", "novel_setup.title",
                                      "setup.title", "novel.setup.tone", "novel_setup.tone",
                                      "setup.tone", "tone", "novel.style.guide"}));
  EXPECT_EQ(plan.snapshot_items[0]["display_name"], "书名");
  // The stored display name goes to the binding's own item; the derived names are listed without
  // one.
  EXPECT_EQ(plan.snapshot_items[1]["display_name"], "");
  std::vector<std::string> titles;
  for (const auto& group : plan.snapshot_groups) titles.push_back(group["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"小说变量 · 设定", "运行时变量 · 运行时"}));
  EXPECT_EQ(plan.snapshot_groups[0]["id"], "novel:setup");
  EXPECT_EQ(plan.snapshot_groups[0]["items"].size(), 4u);

  // The same Hub and call give the same plan and hash.
  const auto again = VariableResolver(*hub_).resolve(definition_, nlohmann::json::object(),
                                                     nlohmann::json{{"novel_id", "n1"}});
  EXPECT_EQ(again.snapshot_hash, plan.snapshot_hash);
  EXPECT_EQ(plan.snapshot_hash.size(), 64u);
  // No binding reads this key, but it is listed in the snapshot, so changing it must change the
  // hash as well.
  store("novel.style.guide", "长句");
  EXPECT_NE(VariableResolver(*hub_)
                .resolve(definition_, nlohmann::json::object(), nlohmann::json{{"novel_id", "n1"}})
                .snapshot_hash,
            plan.snapshot_hash);
}

TEST_F(VariableResolverTest, CallContextKeys) {
  EXPECT_EQ(call_context_key(nlohmann::json::object()), "global");
  EXPECT_EQ(call_context_key(nlohmann::json{{"novel_id", "n1"}, {"chapter_number", 0}}),
            "novel_id:n1|chapter_number:0");
  // The parts come in a fixed order, novel before beat, whatever order the call's fields have.
  // Empty strings and nulls are dropped, while the zero in the case above is a real value and
  // stays.
  EXPECT_EQ(call_context_key(nlohmann::json{
                {"beat_index", 2}, {"act_id", ""}, {"novel_id", "n1"}, {"chapter_id", nullptr}}),
            "novel_id:n1|beat_index:2");
  // A scope or stage without a known label is shown as it stands.
  EXPECT_EQ(snapshot_group_title("custom", "odd"), "custom · odd");
}

TEST_F(VariableResolverTest, StructuredValuesAreNarrowedProjectedAndStillWalkable) {
  // The second character has no name, so the brief omits it while the raw list keeps both. That
  // makes it easy to tell which of the two a template reads.
  store("novel.characters.list",
        nlohmann::ordered_json::parse(R"([{"name": "林岚", "role": "主角"}, {"role": "路人"}])"));
  store("novel.worldbuilding.society",
        nlohmann::ordered_json::parse(R"({"society": {"阶层": "三等"}, "x": 1})"));
  VariableBinding characters = binding("cast", "novel.characters.list");
  characters.projection_key = "characters.brief";
  // Sorted before `cast`, so the key's render variable is the list's.
  VariableBinding first = binding("a_first_name", "novel.characters.list");
  // Picks one member out of the stored list, so this alias is the plain text "林岚" and not a list.
  first.source_path = "[0].name";
  VariableBinding society = binding("society", "novel.worldbuilding.society");
  const auto plan = resolve({characters, first, society});
  EXPECT_EQ(plan.aliases["cast"], "- 林岚: 主角");
  EXPECT_EQ(plan.raw_aliases["cast"].size(), 2u);
  EXPECT_EQ(plan.aliases["a_first_name"], "林岚");
  // A dimension key takes the dimension's member of a map stored under it.
  EXPECT_EQ(plan.aliases["society"], (nlohmann::json{{"阶层", "三等"}}));

  HubInvocationPort port(*hub_);
  const nlohmann::json variables = port.build_prompt_render_variables(plan);
  // Printing `cast` gives the projected brief, but looping over it walks the raw list and so also
  // yields "路人", which the brief leaves out. The dotted key can be indexed too, because the render
  // variables hold it as nested data.
  const auto rendered = infrastructure::prompts::PromptTemplateEngine().render(
      "",
      "{{ cast }}|{% for c in cast %}{{ c.role }};{% endfor %}|{{ novel.characters.list[0].name }}",
      nlohmann::ordered_json(variables));
  EXPECT_EQ(rendered.user, "- 林岚: 主角|主角;路人;|林岚");
}

// A dotted name is kept and also unfolded into maps. The plain text under "novel" gives way to the
// map that "novel.title" needs, and the empty segment in "a..b" is skipped, giving a.b.
TEST_F(VariableResolverTest, DottedNamesBecomeNestedMaps) {
  const auto expanded = aliases_with_dotted_variables(
      nlohmann::ordered_json::parse(R"({"novel": "text", "novel.title": "夜航", "a..b": 1})"));
  EXPECT_EQ(expanded.dump(),
            R"({"novel":{"title":"夜航"},"novel.title":"夜航","a..b":1,"a":{"b":1}})");
}

}  // namespace
}  // namespace vellumor::application
