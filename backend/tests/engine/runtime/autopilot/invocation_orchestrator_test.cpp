// The autopilot's invocation orchestrator over the real control plane, a
// real database file and the keyless mock: what each policy ends in, what is
// saved and what the book's live record shows, failures included.

#include "engine/runtime/autopilot/invocation_orchestrator.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "application/ai/invocation/invocation_fixture.h"
#include "engine/runtime/autopilot/helper_invoker.h"

namespace vellumor::engine::autopilot {
namespace {

using domain::InvocationPolicy;
using OrderedJson = nlohmann::ordered_json;

// A model whose every call fails, as a provider answering 500 does.
class FailingModel final : public domain::LLMService {
 public:
  // Both entry points throw, so the failure test holds whether the orchestrator asks for a whole
  // answer or for a stream.
  domain::GenerationResult generate(const domain::Prompt&,
                                    const domain::GenerationConfig&) override {
    throw std::runtime_error("provider answered 500");
  }
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink&) override {
    throw std::runtime_error("provider answered 500");
  }
};

// Every orchestrator built here shares the base fixture's database, hub, registry and commits,
// while its live-record updates land in records_. A test can therefore compare three views of one
// call: the returned outcome, the stored session row and the published record.
class InvocationOrchestratorTest : public InvocationTest {
 protected:
  void SetUp() override {
    InvocationTest::SetUp();
    add_novel("n1");
    // This handler fails after the model has answered and the text has been accepted. It drives
    // the last policy case, where accepted content and a blocked status occur together.
    continuations_.register_handler(
        "raising", [](const application::invocation::ContinuationContext&) -> domain::JsonMap {
          throw std::runtime_error("续写处理失败");
        });
  }

  std::unique_ptr<InvocationOrchestrator> orchestrator(
      std::shared_ptr<domain::LLMService> llm = nullptr) {
    OrchestratorSetup setup;
    // The default model is the fixture's own mock_, so the shared_ptr gets a deleter that does
    // nothing; an ordinary one would delete an object it does not own. The orchestrator must not
    // outlive the fixture for the same reason.
    setup.llm_service =
        llm ? std::move(llm) : std::shared_ptr<domain::LLMService>(&mock_, [](auto*) {});
    setup.database = db_.get();
    setup.hub = &hub_;
    setup.registry = registry_.get();
    setup.commits = commits_.get();
    // Updates are merged into the book's record, so a key published earlier keeps its value until
    // a later update names it. The record therefore shows the sum of all publications, not just
    // the last one.
    setup.publisher.emplace([this](const std::string& novel_id, const runtime::Json& members) {
      records_[novel_id].update(members);
      return true;
    });
    return std::make_unique<InvocationOrchestrator>(std::move(setup));
  }

  // The defaults describe a call with its outline variable present and no continuation, so a test
  // names only what it changes. An empty hint stays empty in the intent and is not replaced by a
  // policy here.
  static pipeline::AutopilotInvocationIntent intent(
      std::optional<InvocationPolicy> hint,
      OrderedJson variables = OrderedJson{{"outline", "主人公出发"}},
      std::string continuation = "") {
    pipeline::AutopilotInvocationIntent made;
    made.novel_id = "n1";
    made.stage = "writing";
    made.operation = "op";
    made.node_key = "test-node";
    made.context = OrderedJson{{"novel_id", "n1"}, {"chapter_number", 3}};
    made.explicit_variables = std::move(variables);
    made.continuation_handler_key = std::move(continuation);
    made.policy_hint = hint;
    return made;
  }

  // Reads the row itself, so a status that was only returned and never saved is noticed. A session
  // without a row gives "missing", which matches no expected status.
  std::string stored_status(const std::string& session_id) {
    const auto row = db_->fetch_one("SELECT status FROM ai_invocation_sessions WHERE id = ?",
                                    nlohmann::json::array({session_id}));
    return row ? (*row)["status"].get<std::string>() : "missing";
  }

  std::map<std::string, runtime::Json> records_;
};

// Plain calls, one per policy: the outcome, the stored session and the
// book's live record agree.
TEST_F(InvocationOrchestratorTest, EachPolicyEndsInItsOwnState) {
  const struct {
    const char* name;
    pipeline::AutopilotInvocationIntent intent;
    const char* status;
    const char* next_action;
    const char* pause_reason;
    bool needs_author;  // the record's review flag
    bool has_attempt;
    bool accepted;  // a decision took the answer
  } cases[] = {
      {"no hint pauses before the call", intent(std::nullopt), "awaiting_pre_call_review", "",
       "awaiting_ai_review", true, false, false},
      {"missing variables block", intent(InvocationPolicy::kDirect, OrderedJson::object()),
       "blocked", "", "awaiting_ai_review", true, false, false},
      {"review after the call waits for acceptance", intent(InvocationPolicy::kReviewAfterCall),
       "awaiting_acceptance", "acceptance_required", "awaiting_ai_review", true, true, false},
      {"direct completes", intent(InvocationPolicy::kDirect), "completed", "succeeded", "", false,
       true, true},
      {"a raising continuation blocks",
       intent(InvocationPolicy::kDirect, OrderedJson{{"outline", "主人公出发"}}, "raising"),
       "blocked", "failed", "", true, true, true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // The published definition carries the same policy as the hint, and the case without a hint
    // gets kAutopilotPause. Each round thus has one policy in force, whichever of the two the
    // orchestrator reads.
    publish_test_definition(item.intent.policy_hint.value_or(InvocationPolicy::kAutopilotPause));
    // Publications merge, so without this a key left by the previous case could satisfy the checks
    // of the next one.
    records_.clear();
    const auto outcome = orchestrator()->request(item.intent);
    EXPECT_EQ(outcome.status, item.status);
    EXPECT_EQ(outcome.next_action, item.next_action);
    EXPECT_EQ(outcome.autopilot_pause_reason, item.pause_reason);
    // An attempt exists only where the model was called: the pause before the call and the missing
    // variables both end without one.
    EXPECT_EQ(outcome.attempt_id.empty(), !item.has_attempt);
    EXPECT_EQ(outcome.operation, "op");
    EXPECT_EQ(outcome.node_key, "test-node");
    EXPECT_EQ(outcome.accepted_content.empty(), !item.accepted);
    EXPECT_EQ(stored_status(outcome.session_id), item.status);
    const runtime::Json& record = records_["n1"];
    EXPECT_EQ(record.value("active_invocation_session_id", ""), outcome.session_id);
    EXPECT_EQ(record.value("active_invocation_status", ""), item.status);
    EXPECT_EQ(record.value("requires_ai_review", false), item.needs_author) << record.dump();
    // Waiting and blocked sessions still count as active; among these cases only the completed one
    // clears the flag.
    EXPECT_EQ(record.value("has_active_invocation", false),
              std::string(item.status) != "completed");
    // The payload has the same keys at every ending, even where no attempt or decision was made,
    // so a reader can look them up without first checking the status.
    for (const char* key :
         {"session", "attempt", "decision", "commit", "prompt_snapshot", "variable_plan"}) {
      EXPECT_TRUE(outcome.payload.contains(key)) << key;
    }
  }
}

// A stream the callback stops ends cancelled; under review after the call
// the text so far still waits for acceptance.
TEST_F(InvocationOrchestratorTest, AStoppedStreamIsCancelledUnlessReviewedAfterTheCall) {
  const struct {
    InvocationPolicy policy;
    const char* status;
    const char* next_action;
  } cases[] = {
      {InvocationPolicy::kDirect, "cancelled", "cancelled"},
      {InvocationPolicy::kReviewAfterCall, "awaiting_acceptance", "acceptance_required"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.status);
    publish_test_definition(item.policy);
    auto made = orchestrator();
    const auto request = intent(item.policy);
    domain::InvocationResult prepared = made->prepare(request);
    int pieces = 0;
    const auto outcome = made->generate_prepared_streaming(
        request, prepared, domain::GenerationConfig(),
        [&](std::string_view, const std::string&) { return ++pieces < 2; });
    EXPECT_EQ(outcome.status, item.status);
    EXPECT_EQ(outcome.next_action, item.next_action);
    EXPECT_EQ(stored_status(outcome.session_id), item.status);
    // Empty in both cases: text waiting for acceptance is not reported as accepted.
    EXPECT_TRUE(outcome.accepted_content.empty());
  }
}

// A provider error is saved and shown before it passes on: the session is
// failed in the database and the record asks the author for a retry.
TEST_F(InvocationOrchestratorTest, AProviderErrorIsSavedAndPublishedBeforeItPassesOn) {
  publish_test_definition(InvocationPolicy::kDirect);
  auto made = orchestrator(std::make_shared<FailingModel>());
  const auto request = intent(InvocationPolicy::kDirect);
  EXPECT_THROW(made->request(request), std::runtime_error);
  // The exception leaves no outcome to take the session id from, so the newest row is looked up
  // instead.
  const auto row =
      db_->fetch_one("SELECT id, status FROM ai_invocation_sessions ORDER BY rowid DESC LIMIT 1");
  // An assertion, because the lines below dereference the row.
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"], "failed");
  const runtime::Json& record = records_["n1"];
  EXPECT_EQ(record.value("active_invocation_session_id", ""), (*row)["id"].get<std::string>());
  EXPECT_EQ(record.value("autopilot_pause_reason", ""), "ai_invocation_retry_required");
  EXPECT_TRUE(record.value("has_active_invocation", false));
  EXPECT_TRUE(record.value("requires_ai_review", false));
}

// The helper invoker hands back the accepted text of a direct call and
// raises for any other ending.
TEST_F(InvocationOrchestratorTest, TheHelperInvokerRaisesForAnythingButCompleted) {
  publish_test_definition(InvocationPolicy::kDirect);
  OrchestratedHelperInvoker helper(
      std::shared_ptr<pipeline::AutopilotInvocationOrchestrator>(orchestrator()),
      [](const std::string&, const std::string&) {});
  application::ports::AutopilotHelperRequest request;
  request.novel_id = "n1";
  request.operation = "op";
  request.node_key = "test-node";
  request.context = OrderedJson{{"novel_id", "n1"}, {"chapter_number", 3}};
  request.explicit_variables = OrderedJson{{"outline", "主人公出发"}};
  EXPECT_FALSE(helper.invoke_text(request).empty());

  // The same request without its outline variable: the blocking condition of the policy table, now
  // reached through the helper.
  request.explicit_variables = OrderedJson::object();
  try {
    helper.invoke_text(request);
    // Reached only when the call returns. A plain EXPECT_THROW would not let the message be
    // checked, and the message has to name the status the call ended in.
    ADD_FAILURE() << "a blocked helper call answered";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("status=blocked"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace vellumor::engine::autopilot
