// The registry's node cache, field lookups, renders and the required-prompt
// utilities; the node keys.

#include "infrastructure/prompts/registry/prompt_registry.h"

#include "infrastructure/prompts/prompt_library_fixture.h"
#include "infrastructure/prompts/registry/prompt_keys.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace {

using namespace vellumor::infrastructure::prompts;

// Checks what the registry serves from its cache and how it reads fields, renders prompts and
// reports unusable ones. Nodes are created and edited through manager_, behind the registry's
// back, so a stale answer shows that the cache was used. Time comes from now_, which tests move by
// hand instead of waiting. The required-prompt helpers are run on top of the same registry, and
// the schema and key tests need no stored nodes.
class PromptRegistryTest : public PromptLibraryTest {
 protected:
  void SetUp() override {
    PromptLibraryTest::SetUp();
    template_id_ = manager_->create_template("作者").id;
    // The callback reads now_ on every call, so changing the field is enough to age the entries.
    // It captures this, so the registry must not outlive the fixture.
    registry_ =
        std::make_unique<PromptRegistry>(manager_.get(), nullptr, 300, [this] { return now_; });
  }

  // The key also serves as the node's name, which is why looking up the field "name" of "data"
  // returns "data".
  NodeInfo add(const std::string& key, const std::string& system, const std::string& user,
               OrderedJson variables = OrderedJson::array()) {
    NewNodeFields fields;
    fields.variables = std::move(variables);
    return manager_->create_node(template_id_, key, key, system, user, fields);
  }

  // Writes through the manager only, so the registry is not told and may go on serving the old
  // text.
  void edit_system(const NodeInfo& node, const std::string& system) {
    NodeEdit change;
    change.system_prompt = system;
    manager_->update_node(node.id, change);
  }

  std::string template_id_;
  double now_ = 1000;
  std::unique_ptr<PromptRegistry> registry_;
};

TEST_F(PromptRegistryTest, ServesCachedNodesUntilTheTimeToLiveEnds) {
  auto node = add("cached", "v1", "u");
  EXPECT_EQ(registry_->get_system("cached"), "v1");
  edit_system(node, "v2");
  // The entry was loaded at 1000 and is now 299.9 s old, just inside the limit of 300.
  now_ += 299.9;
  EXPECT_EQ(registry_->get_system("cached"), "v1");
  // Set outright instead of adding 0.1, so the age is exactly 300 without rounding.
  now_ = 1300;
  EXPECT_EQ(registry_->get_system("cached"), "v2");  // loaded again at exactly 300 s

  edit_system(node, "v3");
  EXPECT_EQ(registry_->get_node("cached", /*use_cache=*/false)->get_active_system(), "v3");
  EXPECT_EQ(registry_->get_system("cached"), "v3");  // the uncached read refreshed the entry

  edit_system(node, "v4");
  // Loads the category list before "other" is added. Dropping one key must leave this list cached;
  // only the call without a key clears it, and then the added node makes the fresh list differ.
  auto categories = registry_->get_categories();
  registry_->invalidate_cache("cached");
  EXPECT_EQ(registry_->get_system("cached"), "v4");
  add("other", "s", "u");
  EXPECT_EQ(registry_->get_categories(), categories);  // the category list stayed cached
  registry_->invalidate_cache();
  EXPECT_NE(registry_->get_categories(), categories);
  EXPECT_EQ(registry_->get_system("absent"), "");
}

TEST_F(PromptRegistryTest, FieldLookupsReadDataEntries) {
  // The entries cover each source of a value: value beside default, value alone, and default
  // alone. The two _directives entries differ in shape, a list first and an object second.
  add("data", "s", "u",
      OrderedJson::array({{{"name", "_obligations"}, {"value", "值"}, {"default", "默认"}},
                          {{"name", "_directives"}, {"value", OrderedJson::array({"x"})}},
                          {{"name", "_directives"}, {"default", {{"a", 1}}}},
                          {{"name", "_rotation"}, {"value", OrderedJson::array({1, "二"})}}}));
  // The value wins over the default when an entry has both.
  EXPECT_EQ(registry_->get_field("data", "_obligations"), "值");
  EXPECT_EQ(registry_->get_field("data", "name"), "data");
  EXPECT_EQ(registry_->get_field("data", "unknown", "d"), "d");
  EXPECT_EQ(registry_->get_field("absent", "name", "d"), "d");
  // The list in the first _directives entry is passed over and the object in the second one's
  // default is used, with the number 1 turned into text.
  EXPECT_EQ(registry_->get_directives_dict("data"), (OrderedJson{{"a", "1"}}));
  EXPECT_EQ(registry_->get_list_field("data", "_rotation"), (std::vector<std::string>{"1", "二"}));
  EXPECT_TRUE(registry_->get_list_field("absent", "_rotation").empty());
}

TEST_F(PromptRegistryTest, RequiredPromptsFailWithTheirMessages) {
  add("complete", "系统 {{ who }}", "用户 {{ who }}");
  add("no-user", "系统", "");
  add("no-system", "   ", "用户");
  struct Row {
    std::string key;
    std::string message;  // empty: renders
  };
  // An empty user text and an unknown key share one message, while a system text of only spaces
  // has its own.
  const std::vector<Row> rows = {
      {"complete", ""},
      {"no-user", "Vellumor prompt node unavailable or incomplete: no-user"},
      {"no-system", "Vellumor PromptRegistry 不可用，已阻塞提示词渲染: no-system"},
      {"absent", "Vellumor prompt node unavailable or incomplete: absent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    // One loop covers both outcomes: a render is right only for an empty message, and a thrown
    // error must match the message exactly, so an error for "complete" fails too.
    try {
      auto prompt = render_required_prompt(row.key, {{"who", "林"}}, registry_.get());
      EXPECT_EQ(row.message, "");
      EXPECT_EQ(prompt.user(), "用户 林");
    } catch (const PromptTemplateUnavailable& error) {
      EXPECT_EQ(error.what(), row.message);
    }
  }
  // The registry itself tells the two cases apart, with no result for a missing user text and
  // invalid_argument for a blank system text. The required-prompt helper turns both into
  // PromptTemplateUnavailable.
  EXPECT_FALSE(registry_->render_to_prompt("no-user"));
  EXPECT_THROW(registry_->render_to_prompt("no-system"), std::invalid_argument);
  // Returns the stored template text, with its placeholders not filled in.
  EXPECT_EQ(get_required_prompt_system("complete", registry_.get()), "系统 {{ who }}");
  EXPECT_THROW(get_required_prompt_system("no-system", registry_.get()), PromptTemplateUnavailable);
}

TEST_F(PromptRegistryTest, SchemasFromANodeFallBackToStringAndChapter) {
  // Four entries give two schemas: the one with an empty name is dropped, and the second "a" takes
  // over the first one's place at index 0.
  auto schemas = PromptRegistry::build_variable_schemas(OrderedJson::array(
      {{{"name", "a"}, {"type", "number"}, {"scope", "volume"}, {"desc", "说明"}},
       {{"name", "b"},
        {"type", "integer"},
        {"scope", "novel"},
        {"required", true},
        {"display_name", "乙"}},
       {{"name", ""}},
       {{"name", "a"}, {"type", "list"}}}));
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0].second.type, VariableType::kList);  // the later "a" replaced the first
  // Builds the first "a" alone, since the later one hides it above. Neither "number" nor "volume"
  // is accepted, so the defaults apply, and desc becomes the display name as no display_name is
  // given.
  auto first = PromptRegistry::build_variable_schemas(OrderedJson::array(
      {{{"name", "a"}, {"type", "number"}, {"scope", "volume"}, {"desc", "说明"}}}));
  EXPECT_EQ(first[0].second.type, VariableType::kString);
  EXPECT_EQ(first[0].second.scope, VariableScope::kChapter);
  EXPECT_EQ(first[0].second.display_name, "说明");
  EXPECT_EQ(schemas[1].second.display_name, "乙");
  EXPECT_TRUE(schemas[1].second.required);
}

TEST(PromptKeysTest, KnowsTheBuiltInKeysAndTheDynamicPrefixes) {
  // Pins the size of the key list, so adding or removing a built-in key means changing this number
  // too.
  EXPECT_EQ(prompt_keys::ALL_KEYS.size(), 76u);
  EXPECT_EQ(prompt_keys::CHAPTER_GENERATION_MAIN, "chapter-generation-main");
  for (const char* key :
       {"theme-romance-system_persona", "skill-battle_choreography-context", "planning-act"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(prompt_keys::is_valid_key(key));
  }
  try {
    // The text is only the beginning of a real key, so a partial match must not pass.
    prompt_keys::validate_key("chapter-generation");
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "Unknown prompt node key: 'chapter-generation'. Register it in "
                 "infrastructure/ai/prompt_keys first.");
  }
}

}  // namespace
