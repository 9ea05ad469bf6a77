/*
 * Commits decisions through the commit service over the fixture's database and a fake Variable
 * Hub, and compares the answered commit, the session and the stored record. A test builds a
 * session with a hand-made succeeded attempt, lets AdoptionService turn it into a decision, and
 * hands both to commit(). The commit writes its outcome into the session it receives, so tests
 * that commit one decision repeatedly give it separate session copies. The later tests are about
 * repetition: one decision keeps one record, and its continuation runs again only if the earlier
 * run failed.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "application/ai/invocation/contracts/chapter_contracts.h"
#include "application/ai/invocation/invocation_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_adoption_repository.h"

using namespace vellumor::domain;
using namespace vellumor::application::invocation;

namespace {

// Handlers and bindings set by these helpers go into fixture members, not into the returned
// result, so a later call in the same test can replace what an earlier one set.
class CommitTest : public InvocationTest {
 protected:
  // A session under review with a succeeded attempt holding `content`.
  InvocationResult reviewed(const std::string& content, const std::string& continuation = "",
                            const std::string& output_set = "") {
    // With this policy and prepare() the prompt is compiled but no model is called, which leaves
    // room for an attempt made by hand with exactly the content a case needs.
    publish_test_definition(InvocationPolicy::kReviewBeforeCall, continuation, output_set);
    InvocationResult result = gateway_->prepare(request());
    result.attempt = InvocationAttempt{.id = "attempt-1",
                                       .session_id = result.session.id,
                                       .status = InvocationAttemptStatus::kSucceeded,
                                       .prompt_snapshot = *result.prompt_snapshot,
                                       .content = content};
    // The session refers to its attempts by id; the attempt itself travels beside it in the
    // result.
    result.session.attempts.push_back("attempt-1");
    return result;
  }
  // The result must hold an attempt, because it is dereferenced without a check; results from
  // reviewed() do.
  AdoptionDecision accept(InvocationResult& result) {
    return AdoptionService().accept(result.session, *result.attempt, "author");
  }
  // The set id written here must be the same text as the output set given to reviewed(), since the
  // definition refers to its outputs by that id.
  void output_bindings(bool required) {
    hub_.set_bindings("test-node:output:v1", "test-node", "output",
                      {Binding{.alias = "summary",
                               .variable_key = "chapter.summary",
                               .required = required,
                               .scope = "chapter"}});
  }
  // A session whose continuation counts its runs in `runs` and answers the
  // required output "summary".
  InvocationResult counted_summary_session(std::atomic<int>& runs) {
    // The handler holds a reference to the caller's counter, so the counter has to live until the
    // last commit of the test.
    continuations_.register_handler("counted", [&runs](const ContinuationContext&) {
      ++runs;
      return JsonMap{{"summary", "摘要"}};
    });
    // The output is required and the accepted text below is not JSON, so only the handler's answer
    // can fill it. A commit that skipped the handler would end blocked, not succeeded.
    output_bindings(true);
    return reviewed("正文", "counted", "test-node:output:v1");
  }
  // Joins the names in the order of the steps, so one string comparison checks which steps ran,
  // how many and in what order. No steps give an empty string.
  std::string step_names(const AdoptionCommit& commit) {
    std::string names;
    for (const auto& step : commit.steps) names += (names.empty() ? "" : ",") + step.name;
    return names;
  }
};

// The cases share one database and one Hub and run in table order; the check after the loop
// depends on that order.
TEST_F(CommitTest, OutcomesOfOneCommit) {
  struct Case {
    const char* name;
    std::string content;
    std::string continuation;  // handler key of the definition
    int output_required = -1;  // -1: no output set; 0 / 1: one optional / required binding
    JsonMap handler_result;    // what the registered handler returns
    bool hub_write_fails;      // the Variable Hub's next write throws
    AdoptionCommitStatus commit_status;
    // Kept apart from the commit status because the two can differ: an unregistered continuation
    // gives a failed commit but a blocked session, while a throwing Hub write fails both.
    InvocationSessionStatus session_status;
    // Names joined by commas, in the form step_names() gives.
    std::string steps;
    std::string error;
  };
  // The step list shows where a commit stopped. A step that blocks or fails by its own verdict is
  // still recorded as the last one, but a step that throws is not: the Hub case ends at
  // continuation_handler although commit_variable_outputs had begun.
  const Case cases[] = {
      {"plain text, optional outputs",
       "一段正文",
       "",
       0,
       {},
       false,
       AdoptionCommitStatus::kSucceeded,
       InvocationSessionStatus::kCompleted,
       "commit_content_patch,commit_prompt_version,commit_variable_outputs,commit_projection",
       ""},
      {"plain text, required output",
       "一段正文",
       "",
       1,
       {},
       false,
       AdoptionCommitStatus::kBlocked,
       InvocationSessionStatus::kBlocked,
       "commit_content_patch,commit_prompt_version,commit_variable_outputs",
       "accepted_content_not_json_object"},
      {"JSON answer fills the output",
       R"({"summary": {"summary": "摘要"}})",
       "",
       1,
       {},
       false,
       AdoptionCommitStatus::kSucceeded,
       InvocationSessionStatus::kCompleted,
       "commit_content_patch,commit_prompt_version,commit_variable_outputs,commit_projection",
       ""},
      {"unregistered continuation",
       "正文",
       "nobody_registered",
       -1,
       {},
       false,
       AdoptionCommitStatus::kFailed,
       InvocationSessionStatus::kBlocked,
       "commit_content_patch,commit_prompt_version,continuation_handler",
       "'continuation handler not registered: nobody_registered'"},
      {"unsupported projection adapter", "正文", "test_handler", 0,
       JsonMap{{"summary", "摘要"}, {"_projection", {{"adapter", "pages"}}}}, false,
       AdoptionCommitStatus::kBlocked, InvocationSessionStatus::kBlocked,
       "commit_content_patch,commit_prompt_version,continuation_handler,commit_variable_outputs,"
       "commit_projection",
       "unsupported_projection_adapter"},
      // A step that throws used to empty the commit before it was stored: the
      // record became id "" under key ":", shared by every later failure.
      {"Hub write throws", R"({"summary": "另一份摘要"})", "test_handler", 1,
       JsonMap{{"summary", "另一份摘要"}}, true, AdoptionCommitStatus::kFailed,
       InvocationSessionStatus::kFailed,
       "commit_content_patch,commit_prompt_version,continuation_handler",
       FakeVariableHub::kWriteFailure},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Registered anew on each turn under the same key, so it must replace the handler of the turn
    // before. Otherwise the projection case would get the empty map of the first case and not be
    // blocked.
    continuations_.register_handler(
        "test_handler", [&](const ContinuationContext&) { return test_case.handler_result; });
    // With -1 no bindings are set, and the definition below gets an empty output set id, so
    // bindings left by an earlier turn play no part.
    if (test_case.output_required >= 0) output_bindings(test_case.output_required == 1);
    auto result = reviewed(test_case.content, test_case.continuation,
                           test_case.output_required >= 0 ? "test-node:output:v1" : "");
    const auto decision = accept(result);
    // Armed after the decision is made and right before the commit, so that the write which fails
    // is the commit's own.
    if (test_case.hub_write_fails) hub_.fail_next_write();
    AdoptionCommit answered;
    if (test_case.hub_write_fails) {
      // The exception leaves commit(), so there is no answer to compare. The id comparison below
      // is skipped for this case and the stored record alone is checked.
      EXPECT_THROW(commits_->commit(result.session, decision), std::runtime_error);
    } else {
      answered = commits_->commit(result.session, decision);
    }
    // The stored record is the commit as answered (or as it stood when a step threw).
    const auto stored = vellumor::persistence::SqliteAdoptionRepository(*db_).get_commit_by_key(
        result.session.id, decision.id);
    // Must be an ASSERT: the record is dereferenced just below.
    ASSERT_TRUE(stored);
    if (!test_case.hub_write_fails) {
      EXPECT_EQ(stored->id, answered.id);
    }
    const AdoptionCommit& commit = *stored;
    EXPECT_EQ(commit.id.size(), 36u);
    EXPECT_EQ(commit.status, test_case.commit_status);
    EXPECT_EQ(result.session.status, test_case.session_status);
    EXPECT_EQ(step_names(commit), test_case.steps);
    EXPECT_EQ(commit.error, test_case.error);
    // A commit that stops without throwing keeps the accepted text in its result, so the text can
    // still be recovered from the record.
    if (test_case.commit_status != AdoptionCommitStatus::kSucceeded && !test_case.hub_write_fails) {
      EXPECT_EQ(commit.result.at("accepted_content"), test_case.content);
    }
  }
  // The third and fifth cases both write this value. The last case offers a different summary, but
  // its write throws, so finding the old value shows that the failed write left no trace.
  EXPECT_EQ(hub_.current("chapter.summary", "novel_id:n1|chapter_number:3"), Json("摘要"));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM ai_adoption_commits WHERE id = '' OR idempotency_key = ':'"), 0);
}

TEST_F(CommitTest, FailedCommitIsClaimedAgainAndRunsToTheEnd) {
  // A commit that failed on a passing store error could never be run again:
  // every later request answered its stale record.
  std::atomic<int> runs{0};
  auto result = counted_summary_session(runs);
  const auto decision = accept(result);
  // The commit marks the session it is given as failed, so it works on a copy and result.session
  // stays as it was at the decision.
  auto failing = result.session;
  hub_.fail_next_write();
  EXPECT_THROW(commits_->commit(failing, decision), std::runtime_error);
  EXPECT_EQ(failing.status, InvocationSessionStatus::kFailed);
  const auto failed = vellumor::persistence::SqliteAdoptionRepository(*db_).get_commit_by_key(
      failing.id, decision.id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, AdoptionCommitStatus::kFailed);
  // Content patch, prompt version and continuation; the output step threw and was not recorded.
  EXPECT_EQ(failed->steps.size(), 3u);

  // The same instance runs it again under its id; another instance then
  // answers the completed record.
  auto retried = failing;
  // The copy starts out as failed, so this also shows that a failed session does not stop the
  // decision from being run again.
  const auto commit = commits_->commit(retried, decision);
  EXPECT_EQ(commit.id, failed->id);
  EXPECT_EQ(commit.status, AdoptionCommitStatus::kSucceeded);
  EXPECT_EQ(retried.status, InvocationSessionStatus::kCompleted);
  auto later = failing;
  // This copy still says failed although the decision has since succeeded; the service must answer
  // from the stored record, not from the session's status.
  const auto stored = new_commit_service()->commit(later, decision);
  EXPECT_EQ(stored.id, failed->id);
  EXPECT_EQ(stored.status, AdoptionCommitStatus::kSucceeded);
  // The second run completed it; the third call answered the stored commit.
  EXPECT_EQ(runs.load(), 2);
  // The write that threw is not among the recorded writes, so only the one of the second run
  // counts.
  EXPECT_EQ(hub_.writes_.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commits"), 1);
  // The three steps of the failed run plus outputs and projection. The second run must replace the
  // earlier rows; adding to them would give 3 + 5 = 8.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commit_steps"), 5);
}

// A rejection is a commit that succeeds: the session is cancelled, and one step holds the reason
// nothing was adopted.
TEST_F(CommitTest, RejectedDecisionCancelsAndCommitsNothing) {
  auto result = reviewed("正文");
  const auto decision = AdoptionService().reject(result.session, *result.attempt);
  const auto commit = commits_->commit(result.session, decision);
  EXPECT_EQ(commit.status, AdoptionCommitStatus::kSucceeded);
  EXPECT_EQ(result.session.status, InvocationSessionStatus::kCancelled);
  ASSERT_EQ(commit.steps.size(), 1u);
  EXPECT_EQ(commit.steps[0].result.at("reason"), "decision_not_accepted");
}

TEST_F(CommitTest, DecisionOfAnotherSessionIsRefusedAndNothingStored) {
  auto result = reviewed("正文");
  auto decision = accept(result);
  // Only the session id is changed, so the refusal can have no other cause.
  decision.session_id = "another-session";
  // Caught by hand because the message is checked as well as the type. The row count afterwards
  // shows that the refusal comes before the record is stored.
  try {
    commits_->commit(result.session, decision);
    FAIL() << "expected a refusal";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "decision 不属于当前 invocation session");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commits"), 0);
}

TEST_F(CommitTest, DoubleCommitAcrossInstancesRunsEachStepOnce) {
  // One decision committed twice (a retried request, the other process) must
  // not run its continuation or write its outputs twice.
  std::atomic<int> runs{0};
  auto result = counted_summary_session(runs);
  const auto decision = accept(result);
  auto first_session = result.session;
  const auto first = commits_->commit(first_session, decision);
  // Copied from the state before the first commit, which is what a repeated request would still
  // hold.
  auto second_session = result.session;
  const auto again_here = commits_->commit(second_session, decision);
  // A second instance has no memory of the first call, so it can find the finished commit only
  // through the store.
  const auto other = new_commit_service()->commit(second_session, decision);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(hub_.writes_.size(), 1u);
  EXPECT_EQ(again_here.id, first.id);
  EXPECT_EQ(other.id, first.id);
  EXPECT_EQ(other.status, AdoptionCommitStatus::kSucceeded);
  EXPECT_EQ(other.steps.size(), first.steps.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commits"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commit_steps"),
            static_cast<long long>(first.steps.size()));
}

TEST_F(CommitTest, SimultaneousCommitsOfOneDecisionRunTheStepsOnce) {
  std::atomic<int> runs{0};
  continuations_.register_handler("counted", [&](const ContinuationContext&) {
    ++runs;
    return JsonMap{{"note", "done"}};
  });
  auto result = reviewed("正文", "counted");
  const auto decision = accept(result);
  // Two instances share no members, so what keeps the runs apart must lie outside the service
  // object.
  auto other_service = new_commit_service();
  // Both vectors have their full size before the threads start, and each thread touches only its
  // own element, so the test adds no data race of its own.
  std::vector<AdoptionCommit> commits(2);
  std::vector<InvocationSession> sessions(2, result.session);
  std::thread first([&] { commits[0] = commits_->commit(sessions[0], decision); });
  std::thread second([&] { commits[1] = other_service->commit(sessions[1], decision); });
  first.join();
  second.join();
  // Either thread may win; the other must answer the winner's record, which the equal ids confirm.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(commits[0].id, commits[1].id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_adoption_commits"), 1);
}

TEST_F(CommitTest, PromptWriteBackThenImmediateCompileSucceeds) {
  auto result = reviewed("正文");
  // The definition is bound to the version active now, as a publisher leaves it.
  Definition definition = *definitions_->get("op", "test-node");
  // A definition bound to a version is refused once another version is active. The write-back
  // makes a new active version, so it has to move this binding too, or the invoke further down
  // would throw.
  definition.prompt_node_version_id = result.prompt_snapshot->node_version_id;
  definitions_->upsert(definition);
  result.session.prompt_snapshot->draft_prompt = Prompt("你是写作助手。", "改写后：{{ outline }}");
  const auto commit = commits_->commit(result.session, accept(result));
  ASSERT_EQ(commit.status, AdoptionCommitStatus::kSucceeded);
  const auto& written = commit.result.at("prompt_version");
  // The commit updates the snapshot inside the session; the one beside it in the result still
  // holds the version from before, which makes this comparison possible.
  EXPECT_NE(written.at("active_version_id"), result.prompt_snapshot->node_version_id);
  // The draft is a template, not finished text: its outline placeholder has been filled again with
  // the request's value.
  EXPECT_EQ(result.session.prompt_snapshot->prompt.user(), "改写后：主人公出发");

  // The definition's policy stops before the model call, so this only compiles the prompt from the
  // version just written.
  const auto next = gateway_->invoke(request());
  EXPECT_EQ(next.prompt_snapshot->prompt.user(), "改写后：主人公出发");
  EXPECT_EQ(next.prompt_snapshot->node_version_id, written.at("active_version_id"));

  // An unchanged draft writes nothing back.
  auto unchanged = reviewed("正文");
  unchanged.session.prompt_snapshot->draft_prompt =
      unchanged.session.prompt_snapshot->template_prompt;
  const auto skipped = commits_->commit(unchanged.session, accept(unchanged));
  // Index 1 is commit_prompt_version. The step is recorded even when it has nothing to write, and
  // its result says why.
  EXPECT_EQ(skipped.steps[1].result.at("reason"), "draft_unchanged");
  EXPECT_FALSE(skipped.result.contains("prompt_version"));
}

}  // namespace
