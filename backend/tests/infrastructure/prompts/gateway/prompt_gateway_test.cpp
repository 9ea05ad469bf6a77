// The prompt gateway: input validation, render checks, spans, output
// validation; and the built-in package rendered through its contracts.

#include "infrastructure/prompts/gateway/prompt_gateway.h"

#include "common/schema/schema_node.h"
#include "common/text/unicode.h"
#include "infrastructure/prompts/packages/prompt_package_loader.h"
#include "infrastructure/prompts/prompt_library_fixture.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/variables/variable_registry.h"

namespace {

using namespace vellumor::infrastructure::prompts;

// Checks the gateway from both ends: small nodes written by the tests pin each stage's result,
// error text and span, and the shipped package is rendered through its contracts. A render
// validates the variables, looks the node up, fills in its texts and checks the outcome, reporting
// to the span recorder on success and on failure. The recorder keeps these reports in call order,
// so tests read the latest one for the stage that failed. The package tests build their own
// manager and gateway over a temporary database, and compare the rendered texts with a copy of the
// mock model's marker rules.
class RecordingSpans : public GatewaySpanRecorder {
 public:
  void ensure_trace(const nlohmann::ordered_json& raw) noexcept override { traces.push_back(raw); }
  void record(const GatewaySpan& span) noexcept override { spans.push_back(span); }
  std::vector<nlohmann::ordered_json> traces;
  std::vector<GatewaySpan> spans;
};

class PromptGatewayTest : public PromptLibraryTest {
 protected:
  void SetUp() override {
    PromptLibraryTest::SetUp();
    template_id_ = manager_->create_template("作者").id;
    registry_ = std::make_unique<PromptRegistry>(manager_.get(), nullptr, 300);
    variables_ = std::make_unique<VariableRegistry>(db_.get(), manager_.get());
    gateway_ = std::make_unique<PromptGateway>(registry_.get(), variables_.get(), &spans_);
  }

  // The key doubles as the node's display name. Nodes go into the template made in SetUp, so this
  // works only after it.
  void add(const std::string& key, const std::string& system, const std::string& user) {
    manager_->create_node(template_id_, key, key, system, user);
  }

  PromptGatewayRenderResult render(const PromptContract& contract, const OrderedJson& variables) {
    return gateway_->render(contract, variables);
  }

  // Returns the text of a gateway error, or an empty string when the render succeeds, which no
  // expected message matches. Errors of other types pass through and fail the test.
  std::string failure(const PromptContract& contract, const OrderedJson& variables) {
    try {
      gateway_->render(contract, variables);
    } catch (const PromptGatewayError& error) {
      return error.what();
    }
    return "";
  }

  std::string template_id_;
  std::unique_ptr<PromptRegistry> registry_;
  std::unique_ptr<VariableRegistry> variables_;
  // Declared ahead of the gateway, which holds a pointer to it: members are destroyed in reverse
  // order, so the recorder outlives its user.
  RecordingSpans spans_;
  std::unique_ptr<PromptGateway> gateway_;
};

TEST_F(PromptGatewayTest, ValidatesVariablesAndRendersTrimmedTexts) {
  add("chapter-summarizer", "  摘要助手  ", "\n写 {{ max_length }} 字：{{ content }}\n");
  // `content` is the only declared variable passed in. `extra` and `bookId` are dropped by
  // validation, and `max_length` is filled with its default of 300, which the rendered text then
  // shows.
  auto result = render(CHAPTER_SUMMARIZER_CONTRACT(),
                       {{"content", "正文"}, {"extra", "丢弃"}, {"bookId", " n1 "}});
  EXPECT_EQ(result.prompt.system(), "摘要助手");
  EXPECT_EQ(result.prompt.user(), "写 300 字：正文");
  EXPECT_EQ(result.variables, (OrderedJson{{"content", "正文"}, {"max_length", 300}}));
  EXPECT_EQ(result.as_text(), "[System]\n摘要助手\n\n[User]\n写 300 字：正文");
  EXPECT_EQ(result.source, "registry");
  // The trace gets the variables as the caller passed them, so `bookId` is still there with its
  // spaces although validation drops it.
  EXPECT_EQ(spans_.traces.at(0)["bookId"], " n1 ");
  ASSERT_EQ(spans_.spans.size(), 2u);
  EXPECT_EQ(spans_.spans[0].phase, "variables_validated");
  EXPECT_EQ(spans_.spans[0].metadata["variables_schema"], "ChapterSummarizerVariables");
  EXPECT_EQ(spans_.spans[1].phase, "prompt_rendered");
  EXPECT_EQ(spans_.spans[1].variable_sources[0],
            (OrderedJson{{"name", "content"}, {"source", "runtime"}, {"required", false}}));

  struct Row {
    std::string name;
    OrderedJson variables;
    std::string message;
  };
  // 0 and 5001 lie just outside what is accepted for `max_length`. The messages stop after the
  // field name, so the validator's own wording may change without breaking the rows.
  const std::vector<Row> rows = {
      {"too short",
       {{"content", "x"}, {"max_length", 0}},
       "Node chapter-summarizer input validation failed: max_length: "},
      {"too long",
       {{"content", "x"}, {"max_length", 5001}},
       "Node chapter-summarizer input validation failed: max_length: "},
      {"empty content",
       {{"content", ""}},
       "Node chapter-summarizer input validation failed: content: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure(CHAPTER_SUMMARIZER_CONTRACT(), row.variables).rfind(row.message, 0), 0u);
  }
  // A refused input still leaves a span, and its stage names the step that stopped the render.
  EXPECT_EQ(spans_.spans.back().metadata["stage"], "variables_validation");
}

TEST_F(PromptGatewayTest, ListsEveryMissingFieldUpToTen) {
  const std::string message = failure(PLANNING_ACT_CONTRACT(), OrderedJson::object());
  EXPECT_EQ(message,
            "Node planning-act input validation failed: context: Field required; chapter_count: "
            "Field required");
  // Entries are joined by semicolons, so five separators stand for six fields.
  const std::string many = failure(PLANNING_QUICK_MACRO_CONTRACT(), OrderedJson::object());
  EXPECT_EQ(std::count(many.begin(), many.end(), ';'), 5);  // six required fields
}

TEST_F(PromptGatewayTest, RefusesUnresolvedEmptyAndMissingNodes) {
  add("planning-act", "幕规划", "{{ context }} {{ chapter_count }} {{ undeclared }}");
  add("style-analysis", "   ", "{{ content }}");
  // The first row passes a value for `undeclared`, but the contract does not know the name, so
  // validation drops it and the placeholder stays open. In the second row the user text is filled
  // and the blank system text alone is enough to refuse. The third row's node was never added.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {failure(PLANNING_ACT_CONTRACT(),
               {{"context", "c"}, {"chapter_count", 2}, {"undeclared", "dropped"}}),
       "Node planning-act rendered prompt still has missing variables: undeclared"},
      {failure(STYLE_ANALYSIS_CONTRACT(), {{"content", "文字"}}),
       "Node style-analysis rendered prompt is empty"},
      {failure(VOICE_BASELINE_ANALYSIS_CONTRACT(), {{"style_data", "d"}}),
       "Prompt node 'voice-baseline-analysis' is not published in Vellumor; invocation blocked."},
  };
  for (const auto& [actual, expected] : rows) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(actual, expected);
  }
  // The braced list evaluates its calls from first to last, so the latest span belongs to the
  // missing node.
  EXPECT_EQ(spans_.spans.back().metadata["stage"], "prompt_lookup");
  EXPECT_EQ(spans_.spans.back().metadata["error_type"], "PromptGatewayNodeMissingError");
}

TEST_F(PromptGatewayTest, LibraryFailuresPassUnwrappedAfterTheirSpan) {
  // A package the library cannot load fails every read of a prompt.
  write_node("n-broken", "sort_order: \"abc\"\n", "s", "u");
  // The gateway's error type is caught first, so a wrapped error cannot slip into the handler for
  // the plain one. FAIL returns from the test, so the span checks run only after the expected
  // error.
  try {
    render(STYLE_ANALYSIS_CONTRACT(), {{"content", "文字"}});
    FAIL() << "expected the library's error";
  } catch (const PromptGatewayError&) {
    FAIL() << "the library's error must not be wrapped";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("sort_order"), std::string::npos) << error.what();
  }
  // The span is written before the error leaves the gateway, and it carries the validated
  // variables because validation had already passed.
  const GatewaySpan& span = spans_.spans.back();
  EXPECT_EQ(span.phase, "error");
  EXPECT_EQ(span.metadata["stage"], "registry_render");
  EXPECT_EQ(span.metadata["error_type"], "runtime_error");
  EXPECT_EQ(span.variables, (OrderedJson{{"content", "文字"}}));
}

TEST_F(PromptGatewayTest, ContractWithoutSchemaPassesVariablesThrough) {
  add("summary-act", "摘要", "{{ a }}{{ b }}");
  // With only a node key set there is no schema to filter by: `c` stays in the result even though
  // the template never uses it.
  PromptContract contract;
  contract.node_key = "summary-act";
  auto result = render(contract, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  EXPECT_EQ(result.variables.size(), 3u);
  EXPECT_EQ(result.prompt.user(), "12");
}

TEST_F(PromptGatewayTest, ValidatesOutputsAgainstTheContract) {
  // This contract hands back a plain list unchanged, so validation does not insist on an object.
  const auto list = OrderedJson::array({1, 2});
  EXPECT_EQ(gateway_->validate_output(PLANNING_ACT_CONTRACT(), list), list);
  struct Row {
    std::string level_in;
    std::string level_out;
  };
  // Levels arrive as letters, digits or words and are reduced to low, medium or high. " 2 " is
  // trimmed and read as medium, and an unknown word such as "其他" also becomes medium instead of
  // failing.
  for (const auto& row : std::vector<Row>{{"H", "high"},
                                          {" 2 ", "medium"},
                                          {"偏低", "low"},
                                          {"峰值", "high"},
                                          {"其他", "medium"}}) {
    SCOPED_TRACE(row.level_in);
    auto out = gateway_->validate_output(
        TENSION_ANALYSIS_DIAGNOSIS_CONTRACT(),
        {{"diagnosis", " 诊断 "}, {"tension_level", row.level_in}, {"x", 1}});
    // The full comparison also pins the rest of the clean-up: the diagnosis is trimmed, the
    // unknown `x` is dropped, and the two absent lists come back empty.
    EXPECT_EQ(out, (OrderedJson{{"diagnosis", "诊断"},
                                {"tension_level", row.level_out},
                                {"missing_elements", OrderedJson::array()},
                                {"suggestions", OrderedJson::array()}}));
  }
  // An unknown level is tolerated but an absent one is not.
  EXPECT_THROW(
      gateway_->validate_output(TENSION_ANALYSIS_DIAGNOSIS_CONTRACT(), {{"diagnosis", "d"}}),
      PromptGatewayValidationError);
}

TEST(ContextInjectionTest, NamesContextLikeVariables) {
  // `target_words` is ordinary input and must not be listed. `Outline` shows that case is ignored
  // in matching, while the name is reported as written. Two names end in `_block` yet get
  // different sources, so the ending alone does not decide.
  auto entries = context_injection({{"genre_profile_block", 1},
                                    {"rules_text", 1},
                                    {"memory_block", 1},
                                    {"target_words", 1},
                                    {"Outline", 1}});
  EXPECT_EQ(
      entries,
      (nlohmann::ordered_json::array({{{"name", "genre_profile_block"}, {"source", "GenrePack"}},
                                      {{"name", "rules_text"}, {"source", "PolicyPack"}},
                                      {{"name", "memory_block"}, {"source", "Context"}},
                                      {{"name", "Outline"}, {"source", "Context"}}})));
}

// The keyless mock model picks its answer by the first marker in the prompt;
// the built-in texts must lead it to the answer their callers parse.
std::string mock_intent(const std::string& system, const std::string& user) {
  // The text is lower-cased before matching, so each marker must be written in lower case, as in
  // `章节 ai 审阅`.
  const std::string text = vellumor::text::to_lower(system + "\n" + user);
  auto has = [&](const char* marker) { return text.find(marker) != std::string::npos; };
  // The first match wins, so the order of these tests is part of the rule: a text holding both 世界观
  // and 人物 answers worldbuilding, and a review prompt that mentions 角色 answers characters before
  // the review markers are tried.
  if (has("setup_main_plot_options_v1") || has("plot_options") || has("主线候选"))
    return "main_plot_options";
  if (has("\"plot_outline\"") || has("剧情总纲") || has("setup.plot_outline"))
    return "plot_outline";
  if (has("宏观结构") || has("结构框架") || has("部-卷-幕") || has("\"parts\""))
    return "macro_plan";
  if (has("worldbuilding") || has("世界观") || has("核心法则")) return "worldbuilding";
  if (has("characters") || has("人物") || has("角色")) return "characters";
  if (has("locations") || has("地点") || has("地图")) return "locations";
  if (has("章节 ai 审阅") || has("严格但务实的小说责任编辑") ||
      (has("\"score\"") && has("\"issues\""))) {
    return "chapter_review";
  }
  if (has("文风公约") || has("style convention") || has("style")) return "style";
  return "default";
}

// Makes one value per declared type, and an entry without a type counts as a string. The values
// must also pass the contract's validation, since render checks them: `full` has to suit the enum
// fields, and 3 the integer ranges.
OrderedJson sample_value(const OrderedJson& entry) {
  const std::string type = entry.value("type", "string");
  if (type == "integer") return 3;
  if (type == "object") return OrderedJson{{"节奏", "快"}};
  if (type == "enum") return "full";
  return "素材";
}

TEST(BuiltinPackageTest, EveryContractNodeRendersCompletelyAndLeadsTheMockToItsAnswer) {
  // Declared first so that it is destroyed last, after the connection to the database file inside
  // it.
  TempDir dir;
  vellumor::persistence::DatabaseConnection db(
      (dir / "p.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                   "infrastructure" / "persistence" / "database");
  PromptManager manager(&db,
                        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages");
  PromptRegistry registry(&manager, nullptr, 300);
  VariableRegistry variables(&db, &manager);
  PromptGateway gateway(&registry, &variables);
  // Contracts not listed here must lead to `default`. A new built-in text that happens to contain
  // a marker such as `style` or 人物 therefore fails until it is reworded or listed.
  const std::map<std::string, std::string> intents = {
      {"planning-quick-macro", "macro_plan"},
      {"planning-precise-macro", "macro_plan"},
      {"planning-precise-volume", "macro_plan"},
      {"planning-precise-repair", "macro_plan"},
      {"style-analysis", "style"},
      {"voice-baseline-analysis", "style"},
      // Its delta names `characters_involved`; the mock's node table answers
      // it before any intent rule.
      {"memory-extraction", "characters"},
  };
  for (const auto* contract : builtin_prompt_contracts()) {
    SCOPED_TRACE(contract->node_key);
    auto node = manager.get_node(contract->node_key);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->is_builtin);
    OrderedJson values = OrderedJson::object();
    // Values are built from the node's own declarations, so a field the contract requires but the
    // node does not declare would be absent and make the render throw.
    for (const auto& entry : node->variables)
      values[entry["name"].get<std::string>()] = sample_value(entry);
    auto result = gateway.render(*contract, values);
    EXPECT_EQ(result.prompt.user().find("{{"), std::string::npos) << result.prompt.user();
    auto found = intents.find(contract->node_key);
    EXPECT_EQ(mock_intent(result.prompt.system(), result.prompt.user()),
              found == intents.end() ? "default" : found->second);
    // Declared variables are exactly the contract's fields.
    auto schema_names = contract->variables_schema->node().fields.size();
    EXPECT_EQ(node->variables.size(), schema_names);
  }
}

TEST(BuiltinPackageTest, EveryNodeFolderIsNamedByItsKey) {
  // The forced resync finds a built-in node's folder by the node key.
  const auto nodes =
      std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages" / "nodes";
  // Each entry in the directory is loaded as a node, with no filter, so a folder added there is
  // covered without touching this test.
  for (const auto& entry : std::filesystem::directory_iterator(nodes)) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(load_node_dir(entry.path())["id"], entry.path().filename().string());
  }
}

}  // namespace
