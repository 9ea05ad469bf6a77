// The setup stages' contracts and context on a real database file with the
// real Variable Hub, and the stage table that the invocation layer consults.
#include <gtest/gtest.h>

#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/ai/invocation/invocation_fixture.h"
#include "application/ai/variables/hub_invocation_port.h"
#include "application/planning/setup/main_plot_options.h"
#include "application/planning/setup/onboarding_stage_registry.h"
#include "application/planning/setup/setup_context_builder.h"
#include "application/planning/setup/setup_services.h"
#include "application/planning/setup/setup_stage_contracts.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

using namespace vellumor::application::planning::setup;
using vellumor::application::invocation::ContractStores;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Puts the Variable Hub on top of the database that InvocationTest provides. Tests reach it by two
// routes: contracts through hub_stores() and the port, stored values through put() and the
// repository.
class SetupContractsTest : public InvocationTest {
 protected:
  void SetUp() override {
    // The base must come first, since db_ is dereferenced on the next line.
    InvocationTest::SetUp();
    repository_ = std::make_unique<vellumor::persistence::SqliteVariableHubRepository>(*db_);
    port_ = std::make_unique<vellumor::application::HubInvocationPort>(*repository_);
  }
  ContractStores hub_stores() {
    // The explicit this-> is needed because the local variable hides the inherited stores() within
    // its own initialiser.
    ContractStores stores = this->stores();
    // The stores only borrow the port; the fixture owns it and has to outlive them.
    stores.hub = port_.get();
    return stores;
  }
  // Writes straight to the repository, past the port. The context key ties the value to one novel,
  // for example novel_id:n1, which is where build_context("n1") finds it.
  void put(const std::string& key, OrderedJson value, const std::string& novel = "n1") {
    vellumor::domain::VariableWrite write;
    write.key = key;
    write.value = std::move(value);
    write.context_key = "novel_id:" + novel;
    repository_->set_value(write);
  }

  std::unique_ptr<vellumor::persistence::SqliteVariableHubRepository> repository_;
  // Declared after repository_, so it is destroyed before the repository it was built on.
  std::unique_ptr<vellumor::application::HubInvocationPort> port_;
};

// Writes prompt templates and checks the input bindings derived from their placeholders, first for
// a stage that knows its variables, then for one that meets an unknown name.
TEST_F(SetupContractsTest, InputBindingsComeFromTheTemplateReferences) {
  write_node(kMainPlotNode, "主线候选",
             "{{ novel.title }}{{ characters.protagonist.name }}{{ novel.genre_label }}");
  write_node(kPlotOutlineNode, "剧情总纲",
             "{{ plot.fusion_contract }}{{ locations.list | tojson }}");
  const auto main_plot = setup_main_plot_input_bindings(hub_stores());
  // Asserted rather than expected, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(main_plot.size(), 3u);
  // Bindings come back sorted by variable key, not in template order: the template names
  // novel.title first, yet it is last here. The reference to characters.protagonist.name is cut
  // back to the variable that holds it, so the binding is for the whole object.
  EXPECT_EQ(main_plot[0].variable_key, "characters.protagonist");
  EXPECT_TRUE(main_plot[0].required);
  EXPECT_EQ(main_plot[0].value_type, "object");
  EXPECT_EQ(main_plot[0].scope, "novel");
  EXPECT_EQ(main_plot[0].stage, "characters");
  EXPECT_EQ(main_plot[0].display_name, "主角");
  EXPECT_EQ(main_plot[1].variable_key, "novel.genre_label");
  // An optional binding carries a default, here an empty text, so rendering can go on without a
  // stored genre.
  EXPECT_FALSE(main_plot[1].required);
  EXPECT_EQ(main_plot[1].default_value, nlohmann::json(""));
  EXPECT_EQ(main_plot[2].variable_key, "novel.title");
  EXPECT_EQ(main_plot[2].stage, "setup");

  // The outline stage does not know the fusion contract: a required text
  // binding named after itself.
  const auto outline = setup_plot_outline_input_bindings(hub_stores());
  ASSERT_EQ(outline.size(), 2u);
  EXPECT_EQ(outline[0].variable_key, "locations.list");
  EXPECT_TRUE(outline[0].required);
  // The required list has no default at all, which differs from having an empty one.
  EXPECT_FALSE(outline[0].default_value);
  EXPECT_EQ(outline[1].variable_key, "plot.fusion_contract");
  EXPECT_EQ(outline[1].display_name, "plot.fusion_contract");
  EXPECT_EQ(outline[1].scope, "novel");
  EXPECT_EQ(outline[1].stage, "planning");
  // The summary is compared as text, so the order of its keys and of the aliases counts as well as
  // their content. The adjacent raw strings join into one line.
  EXPECT_EQ(
      plot_outline_debug_contract_summary(hub_stores()),
      R"({"input_aliases":["locations.list","plot.fusion_contract"],"node_key":"planning-plot-outline",)"
      R"("operation":"setup.plot_outline","output_aliases":["plot_outline","main_story_overview","stage_plan",)"
      R"("expected_ending","core_conflict"],"stage":"plot_outline"})");
}

// Runs the ensure step twice with a changed template and an edited output set in between. Inputs
// follow the template, outputs are left as stored, and the spec row is reused.
TEST_F(SetupContractsTest, EnsureKeepsStoredOutputsAndUpdatesTheSpecInPlace) {
  write_node(kPlotOutlineNode, "剧情总纲", "{{ novel.title }}");
  // The first ensure finds nothing stored, so it writes the five default outputs along with the
  // inputs and the spec.
  const auto first = ensure_setup_plot_outline_contract(hub_stores());
  EXPECT_EQ(first.input_binding_set_id, "planning-plot-outline:input:v1");
  EXPECT_EQ(
      port_->get_bindings("planning-plot-outline:output:v1", kPlotOutlineNode, "output").size(),
      5u);

  // The author trims the outputs to one of their own; a second ensure keeps it.
  vellumor::domain::VariableBinding own{
      .alias = "mine", .variable_key = "plot.mine", .source = "author"};
  port_->set_bindings("planning-plot-outline:output:v1", kPlotOutlineNode, "output", {own});
  // The new template drops novel.title and refers to novel.premise instead, which gives the second
  // ensure a different input set to derive.
  write_node(kPlotOutlineNode, "剧情总纲", "{{ novel.premise }}");
  ensure_setup_plot_outline_contract(hub_stores());
  const auto outputs =
      port_->get_bindings("planning-plot-outline:output:v1", kPlotOutlineNode, "output");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].alias, "mine");
  const auto inputs =
      port_->get_bindings("planning-plot-outline:input:v1", kPlotOutlineNode, "input");
  // A size of one shows that the set was replaced, not added to: the novel.title binding from the
  // first ensure is gone.
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].variable_key, "novel.premise");
  // The two counts work together: this one finds the spec published under its fixed id, and the
  // next shows that the second ensure added no further row.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM invocation_specs WHERE id = 'spec:planning-plot-outline:v1' AND "
            "status = 'published'"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs"), 1);

  // Through the invocation layer: the stage table serves the pair.
  const auto definition = vellumor::application::invocation::ensure_invocation_contract(
      kPlotOutlineOperation, kPlotOutlineNode, hub_stores());
  EXPECT_EQ(definition.continuation_handler_key, "setup_plot_outline");
  EXPECT_EQ(definition.default_policy, vellumor::domain::InvocationPolicy::kFullInteractive);
}

// A Hub whose output sets cannot be written: the failure comes after the
// input set was written in the same ensure step.
class FailingOutputHub : public vellumor::application::invocation::VariableHubPort {
 public:
  using Binding = vellumor::domain::VariableBinding;
  using JsonMap = vellumor::domain::JsonMap;
  // Keeps a reference without taking ownership, so the wrapped Hub has to outlive this one.
  explicit FailingOutputHub(vellumor::application::invocation::VariableHubPort& inner)
      : inner_(inner) {}
  std::vector<Binding> get_bindings(const std::string& set, const std::string& node,
                                    const std::string& direction) override {
    return inner_.get_bindings(set, node, direction);
  }
  void set_bindings(const std::string& set, const std::string& node, const std::string& direction,
                    const std::vector<Binding>& bindings) override {
    // Only the output direction fails. Input sets go on to the real Hub and reach the database,
    // which gives the caller something to undo.
    if (direction == "output") throw std::runtime_error("disk full");
    inner_.set_bindings(set, node, direction, bindings);
  }
  // This and the remaining overrides forward unchanged, so the ensure step behaves as usual up to
  // the failing write.
  std::optional<int> set_value(
      const vellumor::application::invocation::HubValueWrite& write) override {
    return inner_.set_value(write);
  }
  std::optional<std::string> definition_display_name(const std::string& key) override {
    return inner_.definition_display_name(key);
  }
  vellumor::domain::VariablePlan resolve(
      const vellumor::domain::InvocationDefinition& definition, const JsonMap& variables,
      const JsonMap& context, const std::optional<std::vector<Binding>>& bindings) override {
    return inner_.resolve(definition, variables, context, bindings);
  }
  JsonMap build_prompt_render_variables(const vellumor::domain::VariablePlan& plan) override {
    return inner_.build_prompt_render_variables(plan);
  }
  JsonMap aliases_with_dotted_variables(const JsonMap& aliases) override {
    return inner_.aliases_with_dotted_variables(aliases);
  }
  std::optional<JsonMap> extract_path_value(const JsonMap& payload,
                                            const std::string& path) override {
    return inner_.extract_path_value(payload, path);
  }
  vellumor::application::invocation::DeclaredBindings derive_prompt_declared_input_bindings(
      const std::vector<Binding>& bindings, const std::string& system,
      const std::string& user) override {
    return inner_.derive_prompt_declared_input_bindings(bindings, system, user);
  }

 private:
  vellumor::application::invocation::VariableHubPort& inner_;
};

// Fails the ensure step halfway and checks that the rows already written are undone.
TEST_F(SetupContractsTest, AFailedEnsureLeavesNoPartOfTheContract) {
  write_node(kPlotOutlineNode, "剧情总纲", "{{ novel.title }}");
  FailingOutputHub failing(*port_);
  ContractStores stores = hub_stores();
  // Just the Hub is swapped. The other stores remain those of the fixture.
  stores.hub = &failing;
  // The Hub's own exception has to reach the caller; an ensure that swallowed it would look like
  // success.
  EXPECT_THROW(ensure_setup_plot_outline_contract(stores), std::runtime_error);
  // The input bindings were written before the failure, so a count of zero means they were rolled
  // back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_variable_bindings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs"), 0);
  // The next ensure on a sound Hub writes the whole contract.
  ensure_setup_plot_outline_contract(hub_stores());
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs"), 1);
}

// No write_node() call precedes the ensure, so there is no template to derive inputs from. The
// test leaves the exception type open and checks that both tables stay empty.
TEST_F(SetupContractsTest, AMissingNodeWritesNothing) {
  EXPECT_ANY_THROW(ensure_setup_main_plot_contract(hub_stores()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_variable_bindings"), 0);
}

// Needs no database, since the stage table is fixed. It also shows how the two lookups treat a
// miss: get_ throws, find_ returns null.
TEST(OnboardingStageRegistryTest, TableAndLookups) {
  const auto& registry = get_onboarding_stage_registry();
  EXPECT_EQ(registry.stages(),
            (std::vector<std::string>{"worldbuilding", "characters", "locations", "plot_outline"}));
  try {
    get_onboarding_stage_definition("main_plot");
    // Reached only if the lookup did not throw. The try block is used so that the message can be
    // compared too.
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "unsupported onboarding stage: main_plot");
  }
  EXPECT_EQ(
      find_onboarding_stage_definition("setup.main_plot_options", "planning-main-plot-option"),
      nullptr);
  // Operation and node key have to match as a pair; a listed operation with another node finds
  // nothing.
  EXPECT_EQ(find_onboarding_stage_definition("setup.plot_outline", "bible-worldbuilding"), nullptr);
  const auto* characters =
      find_onboarding_stage_definition("bible.setup.characters", "bible-characters");
  // Stops the test here on a null result, as the lines below dereference the pointer.
  ASSERT_NE(characters, nullptr);
  EXPECT_EQ(characters->continuation_handler, "bible_characters");
  EXPECT_EQ(characters->ui_events["done_event"], "characters_done");
  EXPECT_EQ(get_onboarding_stage_definition("plot_outline").ui_events["sse_phase"]["message"],
            "正在生成剧情总纲");
  EXPECT_THROW(
      ensure_onboarding_stage_contract("setup.main_plot_options", "planning-main-plot-option"),
      std::invalid_argument);
}

// Builds the context first with an empty Hub, where the defaults and the novel record show, and
// then with stored values, some of them unusable.
TEST_F(SetupContractsTest, ContextComesFromTheHubAndTheNovelRecord) {
  vellumor::application::NovelDTO novel;
  novel.locked_genre = "都市";
  // The lookup captures novel by reference and returns a fresh copy on each call.
  SetupContextBuilder builder([&](const std::string&) { return std::optional(novel); }, db_.get());

  const OrderedJson empty = builder.build_context("n1");
  EXPECT_EQ(empty["novel_title"], "");
  EXPECT_EQ(empty["target_chapters"], 100);
  EXPECT_EQ(empty["target_words_per_chapter"], 0);
  // With no genre label in the Hub, the locked genre of the novel record is used.
  EXPECT_EQ(empty["theme_metadata"]["genre_label"], "都市");
  EXPECT_EQ(empty["fusion_axis"], OrderedJson::object());
  EXPECT_TRUE(empty["protagonist"].is_null());
  EXPECT_TRUE(empty["worldview_summary"].empty());

  OrderedJson cast = OrderedJson::array();
  // Twelve named characters are more than the limit of eight, both with and without the
  // protagonist.
  for (int i = 0; i < 12; ++i) cast.push_back(OrderedJson{{"name", "角色" + std::to_string(i)}});
  cast.push_back("不是对象");
  put("characters.list", cast);
  // Text that is not a number falls back to the default of 100.
  put("novel.target_chapters", "abc");
  // A stored empty label counts as a value: it wins over the locked genre that was used above.
  put("novel.genre_label", "");
  put("novel.title", "  书名  ");
  put("worldbuilding.geography", OrderedJson{{"terrain", "群山"}});
  // One-byte characters keep the length easy to check: 1500 are stored and 1200 remain in
  // style_hint.
  put("worldbuilding.style", std::string(1500, 'x'));
  const OrderedJson context = builder.build_context("n1");
  EXPECT_EQ(context["novel_title"], "书名");
  EXPECT_EQ(context["target_chapters"], 100);
  EXPECT_EQ(context["theme_metadata"]["genre_label"], "");
  // No protagonist was stored on its own, so the first entry of the list takes the part.
  EXPECT_EQ(context["protagonist"]["name"], "角色0");
  EXPECT_EQ(context["characters"].size(), 8u);
  EXPECT_EQ(context["other_characters"][0]["name"], "角色1");
  // Still eight: the protagonist is removed before the limit applies. Taken from the eight in
  // characters, the list would have only seven.
  EXPECT_EQ(context["other_characters"].size(), 8u);
  // The style text is absent here and from the one-line summary below; it appears only as
  // style_hint.
  EXPECT_EQ(context["worldbuilding"], (OrderedJson{{"geography", {{"terrain", "群山"}}}}));
  ASSERT_EQ(context["worldview_summary"].size(), 1u);
  // rfind with position 0 tests for a prefix, here the label put before the geography text.
  EXPECT_EQ(context["worldview_summary"][0].get<std::string>().rfind("地理生态: ", 0), 0u);
  EXPECT_EQ(context["style_hint"].get<std::string>().size(), 1200u);

  put("novel.target_chapters", "120");
  // Digits stored as text are accepted. The same builder returns the new value, so the Hub is read
  // again on each call.
  EXPECT_EQ(builder.build_context("n1")["target_chapters"], 120);
}

// A model that streams a scripted answer in small pieces.
class ScriptedModel : public vellumor::domain::LLMService {
 public:
  explicit ScriptedModel(std::string answer) : answer_(std::move(answer)) {}
  // The blocking call returns the same answer whole, which lets one script serve both ways of
  // asking.
  vellumor::domain::GenerationResult generate(const vellumor::domain::Prompt&,
                                              const vellumor::domain::GenerationConfig&) override {
    return vellumor::domain::GenerationResult(answer_, vellumor::domain::TokenUsage(1, 1));
  }
  void stream_generate(const vellumor::domain::Prompt&, const vellumor::domain::GenerationConfig&,
                       const vellumor::domain::TextSink& sink) override {
    // Pieces are cut by bytes, not characters. In the three-option answer below, 乙 occupies bytes
    // 47 to 49 and the cut falls before byte 49, so the reader has to cope with a split character.
    // The last piece may be shorter, and a sink that returns false ends the stream.
    for (std::size_t at = 0; at < answer_.size(); at += 7) {
      if (!sink(std::string_view(answer_).substr(at, 7))) return;
    }
  }

 private:
  std::string answer_;
};

// Drives the suggestion service with scripted answers, streaming and blocking, and compares how
// each of them reports a bad answer.
TEST_F(SetupContractsTest, DirectSuggestionsStreamOptionsThenTheFullTextRest) {
  copy_node(kMainPlotNode);
  // The port is installed globally for the service to find. It belongs to the fixture, so the last
  // line of the test takes it out again before it is destroyed.
  vellumor::application::invocation::install_variable_hub_port(port_.get());
  // Each call makes a new service with its own model. The novel lookup finds nothing, so the
  // context comes from defaults.
  const auto service = [&](const std::string& answer) {
    return SetupMainPlotSuggestionService(
        std::make_shared<ScriptedModel>(answer),
        SetupContextBuilder([](const std::string&) { return std::nullopt; }, db_.get()),
        registry_.get());
  };
  // Three options without ids: the streamed ones collide on "option_a".
  const std::string answer =
      R"({"plot_options": [{"title": "甲"}, {"title": "乙"}, {"title": "丙"}]})";
  std::vector<OrderedJson> events;
  service(answer).stream_suggest_options("n1", [&](const OrderedJson& event) {
    // Chunk events are left out because their number depends on the piece size; what remains is
    // three options and the final event.
    if (event["type"] != "chunk") events.push_back(event);
    return true;
  });
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["option"]["id"], "option_a");
  // The missing ids are filled in so that they stay distinct, and index counts from 0.
  EXPECT_EQ(events[1]["option"]["id"], "option_b");
  EXPECT_EQ(events[1]["index"], 1);
  EXPECT_EQ(events[2]["option"]["id"], "option_c");
  EXPECT_EQ(events[3]["type"], "done");
  EXPECT_EQ(events[3]["plot_options"].size(), 3u);

  EXPECT_EQ(service(answer).suggest_options("n1").size(), 3u);
  std::vector<OrderedJson> failed;
  // A single option is too little for a valid answer. While streaming, this arrives as a last
  // event of type error with a fixed message, not as an exception.
  service(R"({"plot_options": [{"id": "a"}]})")
      .stream_suggest_options("n1", [&](const OrderedJson& event) {
        failed.push_back(event);
        return true;
      });
  EXPECT_EQ(failed.back()["type"], "error");
  EXPECT_EQ(failed.back()["message"], kDirectGenerationFailed);
  // The blocking call has no event to carry a failure, so it throws.
  EXPECT_THROW(service("不是 JSON").suggest_options("n1"), MainPlotSuggestionContractError);
  vellumor::application::invocation::install_variable_hub_port(nullptr);
}

}  // namespace
