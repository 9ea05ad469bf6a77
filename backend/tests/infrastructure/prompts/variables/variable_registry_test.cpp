// The variable registry: loading rows, seeding from the library, batches,
// suggestions and the schemas of one node.

#include "infrastructure/prompts/variables/variable_registry.h"

#include "infrastructure/prompts/prompt_library_fixture.h"

namespace {

using namespace vellumor::infrastructure::prompts;

// Prepares a library with two nodes that both declare `outline`, with different types and scopes,
// so the tests can tell which node a schema came from. The registry itself is not created here;
// each test builds its own.
class VariableRegistryTest : public PromptLibraryTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the lines below already use the manager.
    PromptLibraryTest::SetUp();
    const std::string template_id = manager_->create_template("作者").id;
    NewNodeFields first;
    first.variables = OrderedJson::array(
        {{{"name", "outline"}, {"type", "string"}, {"scope", "novel"}, {"desc", "大纲"}},
         {{"name", "style_summary"}, {"scope", "novel"}},
         {{"name", "_directives"}, {"value", {{"a", "b"}}}}});
    manager_->create_node(template_id, "a-node", "甲", "s", "u", first);
    NewNodeFields second;
    second.variables =
        OrderedJson::array({{{"name", "outline"}, {"type", "integer"}, {"scope", "beat"}}});
    manager_->create_node(template_id, "b-node", "乙", "s", "u", second);
  }

  // Builds a registry with nothing in memory over the same database, so a second call stands for a
  // restart. It gets plain pointers to the database and the manager, which the fixture keeps
  // alive.
  std::unique_ptr<VariableRegistry> fresh() {
    return std::make_unique<VariableRegistry>(db_.get(), manager_.get());
  }

  // Counts stored rows directly, independent of what a registry holds in memory.
  long long rows() { return count("SELECT COUNT(*) FROM variable_registry"); }
};

TEST_F(VariableRegistryTest, SeedsOncePerNameFromTheFirstNodeAndReloadsAfterARestart) {
  auto registry = fresh();
  // Three distinct names are declared, but `_directives` is skipped, which leaves two. The
  // `outline` of `b-node` finds the name taken, so the scope stays novel and does not become beat.
  EXPECT_EQ(registry->seed_builtin_variables(), 2);
  EXPECT_EQ(rows(), 2);
  auto outline = *registry->get_schema("outline");
  EXPECT_EQ(outline.source, "prompt:a-node");
  EXPECT_EQ(outline.scope, VariableScope::kNovel);
  EXPECT_EQ(outline.display_name, "大纲");
  EXPECT_FALSE(registry->get_schema("_directives"));
  EXPECT_EQ(registry->seed_builtin_variables(), 0);

  auto restarted = fresh();
  // Read before any seeding on this instance, so the two schemas can only come from the stored
  // rows.
  EXPECT_EQ(restarted->get_all_schemas().size(), 2u);
  EXPECT_EQ(restarted->seed_builtin_variables(), 0);
  EXPECT_EQ(restarted->get_scopes_summary(), (OrderedJson{{"novel", 2}}));
}

TEST_F(VariableRegistryTest, LoadsLooseRowsWithFallbacks) {
  auto& connection = db_->get_connection();
  connection.execute(
      "INSERT INTO variable_registry (name, type, scope, default_value, examples) VALUES "
      "('plain', 'number', 'volume', 'abc', 'not json'), ('quoted', 'integer', 'beat', '\"abc\"', "
      "'[\"1\"]')");
  connection.commit();
  auto registry = fresh();
  auto plain = *registry->get_schema("plain");
  // An unknown type falls back to string and an unknown scope to chapter. A default that is not
  // valid JSON is kept as plain text, so `abc` and `"abc"` load as the same value, while
  // unreadable examples become an empty list.
  EXPECT_EQ(plain.type, VariableType::kString);
  EXPECT_EQ(plain.scope, VariableScope::kChapter);
  EXPECT_EQ(plain.default_, "abc");
  EXPECT_TRUE(plain.examples.empty());
  EXPECT_EQ(registry->get_schema("quoted")->default_, "abc");
  EXPECT_EQ(registry->get_schema("quoted")->display_name, "quoted");
}

TEST_F(VariableRegistryTest, BatchWritesOnlyChangedSchemasAndSuggestionsCutExamples) {
  auto registry = fresh();
  VariableSchema schema = make_variable_schema({.name = "outline"});
  schema.examples = {"1", "2", "3", "4", "5", "6", "7"};
  EXPECT_EQ(registry->register_batch({schema}), 1);
  auto stored = db_->fetch_one("SELECT examples FROM variable_registry WHERE name = 'outline'");
  EXPECT_EQ((*stored)["examples"], "[\"1\", \"2\", \"3\", \"4\", \"5\"]");
  schema.source = "elsewhere";
  schema.examples = {"x"};
  // A difference in source and examples alone does not count as a change, so nothing is written.
  EXPECT_EQ(registry->register_batch({schema}), 0);
  auto suggestions = registry->suggest_variables(std::nullopt, "out");
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0]["insert_text"], "{{outline}}");
  // Five examples were stored and a suggestion shows three. Had the second batch been taken over,
  // only `x` would be left.
  EXPECT_EQ(suggestions[0]["examples"].size(), 3u);
  EXPECT_FALSE(registry->unregister("never"));
  EXPECT_TRUE(registry->unregister("outline"));
  EXPECT_EQ(rows(), 0);
}

TEST_F(VariableRegistryTest, NodeSchemasUseRegisteredOnesOrTheNodesEntry) {
  auto registry = fresh();
  registry->register_(
      make_variable_schema({.name = "outline", .type = VariableType::kList, .source = "hub"}));
  auto schemas = registry->get_schemas_for_node("a-node");
  // All three entries of the node are returned, including `_directives`, which seeding skips. The
  // registered `outline` replaces the node's own entry, and `style_summary` is built from the
  // entry because it was never registered.
  ASSERT_EQ(schemas.size(), 3u);
  EXPECT_EQ(schemas[0].second.source, "hub");
  EXPECT_EQ(schemas[1].first, "style_summary");
  EXPECT_EQ(schemas[1].second.scope,
            VariableScope::kChapter);  // the entry's scope is not taken here
  EXPECT_EQ(schemas[1].second.source, "");
  EXPECT_TRUE(registry->get_schemas_for_node("absent").empty());
}

}  // namespace
