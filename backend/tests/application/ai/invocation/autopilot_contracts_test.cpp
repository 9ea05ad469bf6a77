// The autopilot's planning and writing contracts over the built-in nodes:
// what each publishes, how planning inputs follow the node's templates, and
// the built-in texts the keyless mock model can answer.

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "application/ai/invocation/contracts/autopilot_contracts.h"
#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/ai/invocation/invocation_fixture.h"
#include "domain/ports/prompt.h"
#include "infrastructure/llm/providers/mock_node_answers.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;

namespace {

// Runs the contract tests on top of the shared invocation fixture, adding the node packages these
// contracts need and helpers that reduce binding lists to comparable strings.
class AutopilotContractsTest : public InvocationTest {
 protected:
  // The copies are made before the base SetUp runs, so the extra nodes are already in place when
  // the rest of the fixture is built on them.
  void SetUp() override {
    for (const char* key :
         {"outline-beat-partition", "planning-quick-macro", "planning-act", "autopilot-stream-beat",
          "anti-ai-chapter-audit", "chapter-aftermath"}) {
      copy_node(key);
    }
    InvocationTest::SetUp();
  }

  // Joins the aliases in the order the hub stores them, with a comma after each one, so a single
  // string comparison pins membership, order and count. Two bindings a and b give "a,b,", and an
  // unknown set gives an empty string.
  std::string aliases(const std::string& set_id, const std::string& node_key,
                      const std::string& direction, bool required_only = false) {
    std::string joined;
    for (const auto& binding : hub_.get_bindings(set_id, node_key, direction)) {
      if (!required_only || binding.required) joined += binding.alias + ",";
    }
    return joined;
  }

  // Finds one input through the definition's own binding set id. An unknown alias records a
  // non-fatal failure and returns a default Binding, so the expectations that follow still run and
  // may fail as well.
  Binding input(const Definition& definition, const std::string& alias) {
    for (const auto& binding :
         hub_.get_bindings(definition.input_binding_set_id, definition.node_key, "input")) {
      if (binding.alias == alias) return binding;
    }
    ADD_FAILURE() << "no input " << alias;
    return {};
  }

  // Reads the text from the source tree rather than from the fixture's temporary packages, so
  // edits made by write_node do not show here. A file that cannot be opened gives an empty string,
  // which the caller has to check for.
  static std::string package_text(const std::string& key, const char* file) {
    std::ifstream in(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages" /
                     "nodes" / key / file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
};

// Drives each operation through the registry's single entry point instead of the specific ensure
// functions, so the mapping from operation to contract is tested together with what the contract
// publishes.
TEST_F(AutopilotContractsTest, EachContractPublishesItsDefinitionAndBindingSets) {
  struct Case {
    const char* operation;
    const char* node_key;
    const char* definition_id;
    InvocationPolicy policy;
    const char* continuation;
    const char* source;
    // Expected output aliases in the form aliases() returns, trailing comma included. Order
    // counts: "content,beat_content," would not match the same two aliases swapped.
    const char* outputs;
  };
  const Case cases[] = {
      {"autopilot.outline.partition", "outline-beat-partition",
       "spec:outline-beat-partition:autopilot:v1", InvocationPolicy::kAutopilotPause,
       "autopilot_outline_partition", "autopilot", "atoms,chapter_plan,"},
      {"autopilot.macro.plan", "planning-quick-macro",
       "spec:planning-quick-macro:autopilot-macro:v1", InvocationPolicy::kAutopilotPause,
       "autopilot_macro_plan", "autopilot", "parts,"},
      {"autopilot.act.plan", "planning-act", "spec:planning-act:autopilot-act:v1",
       InvocationPolicy::kAutopilotPause, "autopilot_act_plan", "autopilot", "chapters,"},
      {"autopilot.prose.from_script", "autopilot-stream-beat",
       "spec:autopilot-stream-beat:autopilot:v1", InvocationPolicy::kDirect,
       "autopilot_prose_generation", "autopilot", "content,beat_content,"},
      {"autopilot.chapter.prose", "chapter-prose-generation",
       "spec:chapter-prose-generation:autopilot:v1", InvocationPolicy::kDirect,
       "autopilot_prose_generation", "story_pipeline", "content,beat_content,"},
      {"autopilot.chapter.audit", "anti-ai-chapter-audit",
       "spec:anti-ai-chapter-audit:autopilot:v1", InvocationPolicy::kReviewAfterCall,
       "autopilot_audit", "autopilot", "chapter.audit.report,chapter.audit.risk_flags,"},
      {"autopilot.chapter.aftermath", "chapter-aftermath", "spec:chapter-aftermath:autopilot:v1",
       InvocationPolicy::kDirect, "autopilot_after_chapter_extract", "autopilot",
       "chapter.summary,chapter.state_delta,chapter.foreshadow_updates,"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.operation);
    // All rows publish into the same stores, so the contracts have to coexist. Two rows even share
    // a continuation key, while their definition ids differ.
    const auto definition =
        ensure_invocation_contract(test_case.operation, test_case.node_key, stores());
    EXPECT_EQ(definition.default_policy, test_case.policy);
    EXPECT_EQ(definition.continuation_handler_key, test_case.continuation);
    EXPECT_EQ(definition.metadata["source"], test_case.source);
    EXPECT_EQ(definition.metadata["library_node_key"], test_case.node_key);
    EXPECT_FALSE(definition.prompt_node_version_id.empty());
    // The row is looked up by its literal id and must be published, which pins the id format as
    // well as the status. A contract stored under another id would give 0 here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs WHERE id = ? AND status = 'published'",
                    Json::array({test_case.definition_id})),
              1);
    EXPECT_EQ(aliases(definition.output_binding_set_id, definition.node_key, "output"),
              test_case.outputs);
  }
  // Publishing again replaces, never duplicates.
  ensure_invocation_contract("autopilot.act.plan", "planning-act", stores());
  // This count has no status filter, so an earlier row kept under the same id with a different
  // status would also be caught.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM invocation_specs WHERE id = 'spec:planning-act:autopilot-act:v1'"),
      1);
}

TEST_F(AutopilotContractsTest, WritingContractsHaveFixedInputs) {
  const auto beat = ensure_autopilot_stream_beat_contract(stores());
  // Only the required aliases are compared here; optional ones such as context_block are checked
  // one by one below.
  EXPECT_EQ(aliases(beat.input_binding_set_id, beat.node_key, "input", /*required_only=*/true),
            "outline,beat_goal,target_words,");
  // The default is compared as a JSON number, so the string "800" would fail.
  EXPECT_EQ(input(beat, "target_words").default_value, Json(800));
  EXPECT_EQ(input(beat, "context_block").variable_key, "materialized.beat.prompt_context");
  const auto prose = ensure_autopilot_chapter_prose_contract(stores());
  EXPECT_EQ(prose.input_binding_set_id, "chapter-prose-generation:autopilot:input:v1");
  // Without the required_only flag this is the full input list, so adding an optional input to the
  // chapter prose contract also breaks the expectation.
  EXPECT_EQ(aliases(prose.input_binding_set_id, prose.node_key, "input"),
            "target_words,chapter_outline,previous_summary,previous_ending,");
  for (const auto& definition :
       {ensure_autopilot_audit_contract(stores()), ensure_autopilot_aftermath_contract(stores())}) {
    // Audit and aftermath have to read the same draft variable at the same stage. If one of them
    // moved to another key, the two steps would no longer work from the same text.
    const Binding content = input(definition, "content");
    EXPECT_EQ(content.variable_key, "chapter.prose.draft");
    EXPECT_TRUE(content.required);
    EXPECT_EQ(content.stage, "audit");
  }
}

TEST_F(AutopilotContractsTest, PlanningInputsFollowTheTemplateAndAddTheContractsOwn) {
  // A partition template that never names `outline` still requires it.
  write_node("outline-beat-partition", "拆分节拍。", "{{ extra_note }}");
  // The templates are replaced before the contracts are ensured, because the planning inputs are
  // derived from the placeholders found in them.
  write_node("planning-quick-macro", "规划。",
             "{{ premise }}{{ worldview }}{{ genre_reader_contract }}{{ tone }}");
  const auto partition = ensure_autopilot_outline_partition_contract(stores());
  // The template names only extra_note; outline and target_chapter_words come from the contract
  // itself. An alias found only in the template stays optional and is marked library_template, as
  // the checks below show.
  EXPECT_EQ(aliases(partition.input_binding_set_id, partition.node_key, "input"),
            "extra_note,outline,target_chapter_words,");
  EXPECT_EQ(input(partition, "target_chapter_words").default_value, Json(2500));
  EXPECT_TRUE(input(partition, "outline").required);
  EXPECT_FALSE(input(partition, "extra_note").required);
  EXPECT_EQ(input(partition, "extra_note").source, "library_template");

  const auto macro = ensure_autopilot_macro_plan_contract(stores());
  // The three placeholders checked here get their source from what the contract knows about the
  // name: worldview is filled at run time, genre_reader_contract comes from configuration, and
  // tone, which has no special rule, falls back to library_template with an empty default.
  EXPECT_EQ(input(macro, "worldview").source, "runtime_only");
  EXPECT_EQ(input(macro, "genre_reader_contract").source, "derived_config");
  EXPECT_EQ(input(macro, "genre_reader_contract").display_name, "读者留存契约");
  EXPECT_EQ(input(macro, "tone").source, "library_template");
  EXPECT_EQ(input(macro, "tone").default_value, Json(""));
  EXPECT_EQ(input(macro, "rec_parts").variable_key, "novel.planning.macro.rec_parts");
  // Being named in the template does not make an input required: premise is in this list, while
  // worldview, genre_reader_contract and tone are not. The list is in alphabetical order.
  EXPECT_EQ(aliases(macro.input_binding_set_id, macro.node_key, "input", /*required_only=*/true),
            "characters,planning_depth,premise,rec_acts_per_volume,rec_chapters_per_act,rec_parts,"
            "rec_volumes_per_part,target_chapters,total_recommended_acts,");
}

TEST_F(AutopilotContractsTest, RefusalsNameTheNodeOrThePair) {
  // The audit contract answers its operation for any node, then the pair
  // asked for has no definition.
  try {
    // The operation is valid but the node is not the one it belongs to, so the failure comes from
    // looking up the pair after publishing.
    ensure_invocation_contract("autopilot.chapter.audit", "other-node", stores());
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(
        error.what(),
        "InvocationSpec publish failed: operation=autopilot.chapter.audit, node_key=other-node");
  }
  // The audit definition is still stored under its own node, which shows that the refusal comes
  // after the write and does not undo it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invocation_specs WHERE id = "
                  "'spec:anti-ai-chapter-audit:autopilot:v1'"),
            1);
  // The act contract rejects a foreign node with invalid_argument. That type does not derive from
  // runtime_error, so a handler written for the audit refusal above would not catch this one.
  EXPECT_THROW(ensure_invocation_contract("autopilot.act.plan", "other-node", stores()),
               std::invalid_argument);
}

TEST_F(AutopilotContractsTest, MissingNodeFailsBeforeAnythingIsWritten) {
  // SetUp has already copied this node, so its package is deleted here to make it missing for this
  // test alone.
  std::filesystem::remove_all(dir_ / "packages" / "nodes" / "chapter-aftermath");
  try {
    ensure_autopilot_aftermath_contract(stores());
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Vellumor 节点未发布: chapter-aftermath");
  }
  // The hub counts a set even when its binding list is empty, so zero means set_bindings was never
  // called, not merely that nothing useful was stored.
  EXPECT_EQ(hub_.set_count(), 0u);
}

// The keyless mock tells each built-in text by its own node and answers in
// that node's shape.
TEST_F(AutopilotContractsTest, BuiltInTextsGetTheMockAnswerOfTheirOwnNode) {
  for (const char* key : {"outline-beat-partition", "autopilot-stream-beat",
                          "anti-ai-chapter-audit", "chapter-aftermath"}) {
    SCOPED_TRACE(key);
    const std::string system = package_text(key, "system.md");
    const std::string user = package_text(key, "user.md");
    // These stop the test when a package file is missing or empty, which would otherwise show up
    // below as a confusing mismatch of node names.
    ASSERT_FALSE(system.empty());
    ASSERT_FALSE(user.empty());
    // A text the mock does not recognise becomes an empty string, so it fails as an ordinary
    // mismatch against the key instead of throwing on an empty optional.
    EXPECT_EQ(vellumor::llm::mock_node_of(Prompt(system, user)).value_or(""), key);
  }
}

}  // namespace
