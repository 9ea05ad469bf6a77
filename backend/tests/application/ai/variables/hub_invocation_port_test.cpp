// The invocation control plane over the real SQLite Variable Hub: binding
// sets, resolution into the compiled prompt, materialized inputs and the
// review snapshot all go through the Hub's port.

#include "application/ai/variables/hub_invocation_port.h"
#include "application/ai/invocation/invocation_fixture.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;

namespace {

// Runs the gateway against the real Hub. The base fixture supplies the database, registry, engine
// and mock model, while this class rebuilds the assembler, the commit service and the gateway so
// that all three receive the same port_ over store_.
class RealHubGatewayTest : public InvocationTest {
 protected:
  // The base SetUp() must run first, because db_ and the other fixture objects are used here.
  // After that each object is built before the ones that take a pointer to it: store_, port_,
  // assembler_ and commits_, then gateway_.
  void SetUp() override {
    InvocationTest::SetUp();
    store_ = std::make_unique<vellumor::persistence::SqliteVariableHubRepository>(*db_);
    port_ = std::make_unique<vellumor::application::HubInvocationPort>(*store_);
    assembler_ = std::make_unique<LibraryPromptAssembler>(*port_, registry_.get(), &engine_);
    commits_ = std::make_unique<AdoptionCommitService>(
        AdoptionCommitService::Dependencies{.db = db_.get(),
                                            .hub = port_.get(),
                                            .prompt_manager = manager_.get(),
                                            .registry = registry_.get(),
                                            .engine = &engine_,
                                            .continuations = &continuations_});
    gateway_ = std::make_unique<AIInvocationGateway>(
        AIInvocationGateway::Collaborators{.definition_service = definition_service_.get(),
                                           .hub = port_.get(),
                                           .prompt_assembler = assembler_.get(),
                                           .llm_service = &mock_,
                                           .commit_service = commits_.get()});
  }

  // Stores the binding set under the id that the definition then refers to. "outline" is required
  // and has no default, while "chapter_number" has no variable key and falls back to 1, so an
  // empty request can lack nothing but the outline.
  void publish() {
    Definition definition{.operation = "op",
                          .node_key = "test-node",
                          .input_binding_set_id = "test-node:input:v1",
                          .default_policy = InvocationPolicy::kReviewBeforeCall};
    port_->set_bindings(definition.input_binding_set_id, definition.node_key, kInputDirection,
                        {Binding{.alias = "outline",
                                 .variable_key = "chapter.outline",
                                 .required = true,
                                 .scope = "chapter",
                                 .stage = "planning"},
                         Binding{.alias = "chapter_number", .default_value = 1}});
    definitions_->upsert(definition);
  }

  // Declared before port_, so it is destroyed after the port that was built on it.
  std::unique_ptr<vellumor::persistence::SqliteVariableHubRepository> store_;
  std::unique_ptr<vellumor::application::HubInvocationPort> port_;
};

TEST_F(RealHubGatewayTest, StoredValuesFillThePromptAndTheReviewSnapshot) {
  publish();
  const auto blocked = gateway_->invoke(request(Json::object()));
  EXPECT_EQ(blocked.variable_plan->required_missing, std::vector<std::string>{"outline"});

  VariableWrite write;
  write.key = "chapter.outline";
  write.value = "来自变量库的细纲";
  // The value is stored for chapter 3, yet the prompt below says chapter 1. That number is the
  // default of the "chapter_number" binding and is not taken from this context.
  write.context_key = "novel_id:n1|chapter_number:3";
  write.source_session_id = "earlier-session";
  store_->set_value(write);

  const auto result = gateway_->invoke(request(Json::object()));
  ASSERT_TRUE(result.prompt_snapshot);
  EXPECT_EQ(result.prompt_snapshot->prompt.user(), "写第1章：来自变量库的细纲");
  const VariablePlan& plan = *result.variable_plan;
  EXPECT_TRUE(plan.ok());
  EXPECT_EQ(plan.lineage.at("outline"), "earlier-session");
  ASSERT_FALSE(plan.snapshot_groups.empty());
  EXPECT_EQ(plan.snapshot_groups[0]["title"], "章节变量 · 规划阶段");
  // The prompt snapshot carries the hash of the plan it was rendered from, which ties the text to
  // the values that were reviewed.
  EXPECT_EQ(result.prompt_snapshot->variable_snapshot_hash, plan.snapshot_hash);
}

}  // namespace
