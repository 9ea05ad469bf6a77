/*
 * Follows a request through the invocation gateway: definition and variables become a compiled
 * prompt, and the policy then decides how far the session goes towards an attempt, a decision and
 * a commit. A definition has to be published before its operation and node can be invoked. Most
 * tests use the fixture's own model; the streaming fixture puts an OpenAI provider in its place,
 * talks to a fake server and passes a prepared session and its snapshot on to the streaming call.
 * Refused requests are checked by the rows they leave behind.
 */
#include <stdexcept>

#include "application/ai/invocation/fake_variable_hub.h"
#include "application/ai/invocation/input_materialization.h"
#include "application/ai/invocation/invocation_fixture.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/prompts/library/prompt_manager.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;
using vellumor::fake_model::FakeModelServer;
using vellumor::fake_model::Reply;
namespace wire = vellumor::fake_model::wire;

namespace {

using GatewayTest = InvocationTest;

TEST_F(GatewayTest, EachPolicyStopsWhereItShould) {
  struct Case {
    InvocationPolicy policy;
    InvocationSessionStatus status;
    bool has_attempt;
    bool committed;
  };
  // Three outcomes: the first two policies run through to a commit, review after the call stops
  // with an attempt waiting, and the other three stop before the model is called.
  const Case cases[] = {
      {InvocationPolicy::kDirect, InvocationSessionStatus::kCompleted, true, true},
      {InvocationPolicy::kInteractiveWhenAvailable, InvocationSessionStatus::kCompleted, true,
       true},
      {InvocationPolicy::kReviewAfterCall, InvocationSessionStatus::kAwaitingAcceptance, true,
       false},
      {InvocationPolicy::kReviewBeforeCall, InvocationSessionStatus::kAwaitingPreCallReview, false,
       false},
      {InvocationPolicy::kFullInteractive, InvocationSessionStatus::kAwaitingPreCallReview, false,
       false},
      {InvocationPolicy::kAutopilotPause, InvocationSessionStatus::kAwaitingPreCallReview, false,
       false},
  };
  // Published once as direct for the whole table; the policy on each request must win over it.
  publish_test_definition(InvocationPolicy::kDirect);
  for (const auto& test_case : cases) {
    const std::string policy(to_text(test_case.policy));
    SCOPED_TRACE(policy);
    auto req = request();
    req.policy = test_case.policy;
    const InvocationResult result = gateway_->invoke(req);
    EXPECT_EQ(result.session.status, test_case.status);
    EXPECT_EQ(result.session.policy, test_case.policy);
    // Guards the dereference below, and holds for the sessions that stop before the call too:
    // their prompt is already compiled for the reviewer.
    ASSERT_TRUE(result.prompt_snapshot);
    EXPECT_EQ(result.prompt_snapshot->prompt.user(), "写第1章：主人公出发");
    EXPECT_EQ(result.attempt.has_value(), test_case.has_attempt);
    if (result.attempt) {
      EXPECT_EQ(result.attempt->status, InvocationAttemptStatus::kSucceeded);
    }
    EXPECT_EQ(result.commit.has_value(), test_case.committed);
    if (test_case.committed) {
      // With no person involved the decision names the system as acceptor and records the policy
      // that allowed it.
      EXPECT_EQ(result.decision->accepted_by, "system");
      EXPECT_EQ(result.decision->metadata.at("auto_accept_policy"), policy);
      EXPECT_EQ(result.commit->status, AdoptionCommitStatus::kSucceeded);
      // Counted by session id because the earlier turns leave their own commits in the same table.
      EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commits WHERE session_id = ?",
                      Json::array({result.session.id})),
                1);
    }
  }
  // prepare never calls the model: a DIRECT session stays compiled.
  const auto prepared = gateway_->prepare(request());
  EXPECT_EQ(prepared.session.status, InvocationSessionStatus::kPromptCompiled);
  EXPECT_TRUE(prepared.session.attempts.empty());
}

TEST_F(GatewayTest, MissingRequiredValueBlocksWithACompiledPrompt) {
  publish_test_definition(InvocationPolicy::kDirect);
  // The empty object leaves the required outline without a value. The session is blocked before
  // any attempt, yet the snapshot is still there to show what is lacking.
  const InvocationResult result = gateway_->invoke(request(Json::object()));
  EXPECT_EQ(result.session.status, InvocationSessionStatus::kBlocked);
  EXPECT_FALSE(result.attempt);
  ASSERT_TRUE(result.prompt_snapshot);
  EXPECT_EQ(result.prompt_snapshot->diagnostics.back(), "存在未解析的必填变量");
  EXPECT_EQ(result.prompt_snapshot->missing_variables, std::vector<std::string>{"outline"});
  EXPECT_EQ(result.variable_plan->required_missing, std::vector<std::string>{"outline"});

  // A value stored in the Hub for the chapter fills it.
  hub_.put("chapter.outline", "novel_id:n1|chapter_number:3", "来自变量库的细纲");
  // The request is the same as before; only the Hub changed. The value is found because it was
  // stored under the context key of the request's novel and chapter.
  EXPECT_EQ(gateway_->invoke(request(Json::object())).prompt_snapshot->prompt.user(),
            "写第1章：来自变量库的细纲");
}

TEST_F(GatewayTest, DefinitionBoundToAnOlderNodeVersionIsRefused) {
  Definition definition = publish_test_definition(InvocationPolicy::kReviewBeforeCall);
  const auto node = manager_->get_node("test-node");
  definition.prompt_node_version_id = node->active_version_id;
  definitions_->upsert(definition);
  // First passes with the binding in place, so the refusal later can come only from the version
  // change.
  EXPECT_EQ(gateway_->invoke(request()).session.status,
            InvocationSessionStatus::kAwaitingPreCallReview);

  vellumor::infrastructure::prompts::NodeEdit edit;
  edit.user_template = "新版：{{ outline }}";
  // The edit makes a new active version while the definition still names the old one.
  const auto updated = manager_->update_node(node->id, edit);
  // The registry keeps nodes it has read; without this the gateway could go on seeing the old
  // version and notice no mismatch.
  registry_->invalidate_cache("test-node");
  try {
    gateway_->invoke(request());
    FAIL() << "expected a refusal";
  } catch (const PromptAssemblyError& error) {
    // node was read before the edit and keeps the old version id, so the message must name the old
    // id as spec and the new one as active.
    EXPECT_EQ(std::string(error.what()),
              "InvocationSpec 绑定的节点版本不是当前 active version: spec=" +
                  node->active_version_id + ", active=" + updated->active_version_id);
  }
}

TEST_F(GatewayTest, BadInputStoresNothing) {
  publish_test_definition(InvocationPolicy::kDirect);
  // The user template is nothing but the variable. A value of two spaces is therefore present, not
  // a lacking one, but renders to a blank prompt, and that is refused by an exception instead of a
  // blocked session.
  write_node("blank-node", "系统", "{{ outline }}");
  Definition blank{.operation = "blank", .node_key = "blank-node"};
  definitions_->upsert(blank);
  struct Case {
    const char* name;
    InvocationRequest request;
  };
  // An ordinary request apart from its temperature, so only the generation config can be the cause
  // of the refusal.
  InvocationRequest hot = request();
  hot.config = GenerationConfig();
  hot.config->temperature = 3.5;
  const Case cases[] = {
      {"unpublished pair", {.operation = "op", .node_key = "other-node"}},
      {"refused config", hot},
      {"blank rendered prompt",
       {.operation = "blank", .node_key = "blank-node", .variables = {{"outline", "  "}}}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_ANY_THROW(gateway_->invoke(test_case.request));
  }
  // Counted after all three cases: the gateway has to finish these checks before it stores the
  // session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_invocation_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commits"), 0);
}

TEST_F(GatewayTest, MaterializingWritesOnlyStorableInputs) {
  const Definition definition = publish_test_definition(InvocationPolicy::kReviewBeforeCall);
  auto result = gateway_->invoke(request());
  // Input values reach the Hub through this separate call, which works from the variable plan of
  // the invocation.
  const auto written = materialize_input_variables(hub_, result.session, definition,
                                                   result.variable_plan, {}, "create_invocation");
  ASSERT_EQ(written.at("written").size(), 1u);
  EXPECT_EQ(written.at("written")[0].at("context_key"), "novel_id:n1|chapter_number:3");
  EXPECT_EQ(hub_.current("chapter.outline", "novel_id:n1|chapter_number:3"), Json("主人公出发"));
  EXPECT_EQ(hub_.writes_.back().lineage.at("phase"), "input_materialized");
  // The call also leaves a note in the session's metadata, naming who asked for the write.
  EXPECT_EQ(result.session.metadata.at("input_variable_materialization").at("updated_by"),
            "create_invocation");

  // Runtime-only values and unbound names are never stored.
  hub_.set_bindings(
      definition.input_binding_set_id, definition.node_key, "input",
      {Binding{.alias = "outline", .variable_key = "chapter.outline", .source = "derived_config"}});
  // Invoked again so that the variable plan is made after the binding's source changed to
  // derived_config.
  auto other = gateway_->invoke(request());
  // Copied first, to show that a call which stores nothing leaves no note in the session either.
  const Json metadata_before = other.session.metadata;
  EXPECT_EQ(materialize_input_variables(hub_, other.session, definition, other.variable_plan)
                .at("reason"),
            "no_materializable_inputs");
  EXPECT_EQ(other.session.metadata, metadata_before);
  // Without a plan the function answers with a reason and does not throw.
  EXPECT_EQ(materialize_input_variables(hub_, other.session, definition, std::nullopt).at("reason"),
            "missing_variable_plan");
}

// Streams through an OpenAI-compatible endpoint on loopback.
class StreamingGatewayTest : public InvocationTest {
 protected:
  void SetUp() override {
    // The base comes first because use_llm() below works on what it has set up.
    InvocationTest::SetUp();
    vellumor::llm::Settings settings;
    settings.api_key = "sk-test-0123456789";
    settings.base_url = server_.base_url() + "/v1";
    settings.default_model = "fake-model";
    provider_ = std::make_unique<vellumor::llm::OpenAIProvider>(settings);
    use_llm(*provider_);
  }
  // One script serves repeated calls, as the stop test streams twice from it, and a later script
  // for the same path takes its place.
  void script(const std::vector<std::string>& pieces) {
    server_.on("POST", "/v1/responses", {Reply::sse(wire::responses_stream(pieces))});
  }
  // The callback returns false at the piece with this number, counted from 1. The default of -1 is
  // a count that is never reached, so the stream runs to its end.
  InvocationResult stream(InvocationPolicy policy, int stop_at_piece = -1) {
    publish_test_definition(policy);
    auto prepared = gateway_->prepare(request());
    int pieces = 0;
    return gateway_->generate_prepared_streaming(
        prepared.session, *prepared.prompt_snapshot, std::nullopt,
        [&](std::string_view, const std::string&) { return ++pieces != stop_at_piece; });
  }
  // Declared before the provider, so it is destroyed after it and is still there while the
  // provider goes away.
  FakeModelServer server_;
  std::unique_ptr<vellumor::llm::OpenAIProvider> provider_;
};

TEST_F(StreamingGatewayTest, StopOnTheThirdPieceCancelsUnderEveryPolicy) {
  script({"一", "二", "三", "四", "五"});
  for (auto policy : {InvocationPolicy::kReviewAfterCall, InvocationPolicy::kDirect}) {
    SCOPED_TRACE(std::string(to_text(policy)));
    const auto result = stream(policy, /*stop_at_piece=*/3);
    EXPECT_EQ(result.session.status, InvocationSessionStatus::kCancelled);
    // The two states differ on purpose of the check: a stop cancels the session but counts as a
    // failed attempt, so its partial text is not taken for an answer.
    EXPECT_EQ(result.attempt->status, InvocationAttemptStatus::kFailed);
    EXPECT_EQ(result.attempt->error, "streaming stopped");
    // The third piece is included: text is added before the callback's answer ends the stream.
    EXPECT_EQ(result.attempt->content, "一二三");
    // Matters above all for the direct policy, which would otherwise accept the text by itself.
    EXPECT_FALSE(result.commit);
  }
}

TEST_F(StreamingGatewayTest, CompleteStreamIsCommittedAndBlankStreamFails) {
  script({"第一段。", "第二段。"});
  const auto done = stream(InvocationPolicy::kDirect);
  EXPECT_EQ(done.session.status, InvocationSessionStatus::kCompleted);
  EXPECT_EQ(done.decision->accepted_content, "第一段。第二段。");

  // A blank answer is a failed attempt, never a success that could replace
  // a chapter with nothing.
  script({" ", "\n"});
  // Neither piece is empty on its own terms, a space and a line break, so the check must look at
  // the joined text for something other than whitespace.
  const auto blank = stream(InvocationPolicy::kDirect);
  EXPECT_EQ(blank.session.status, InvocationSessionStatus::kFailed);
  EXPECT_EQ(blank.attempt->status, InvocationAttemptStatus::kFailed);
  EXPECT_EQ(blank.attempt->error,
            "模型返回的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型");
  EXPECT_FALSE(blank.commit);
}

}  // namespace
