/*
 * Drives a model call from request to stored commit. prefix does the shared first half: it loads
 * the definition, opens a session, resolves variables and compiles the prompt, moving the
 * session's status on at each stage. prepare stops there, and invoke goes on only if the status
 * says the prompt is ready. Streaming starts from a session prepared earlier, and both calling
 * paths end either waiting for acceptance or in the same accept-then-commit helper. The session
 * object carries the state between these stages, so the order of the status updates matters.
 */
#include "application/ai/invocation/ai_invocation_gateway.h"

#include <stdexcept>

#include "application/ai/invocation/variable_hub_port.h"
#include "common/text/whole_message.h"

namespace vellumor::application::invocation {
namespace {

using domain::InvocationPolicy;
using domain::InvocationSessionStatus;

// Turns a mandatory pointer into a reference inside the constructor's initialiser list, so a
// missing collaborator is reported by name before a later member is built from it.
template <class T>
T& required(T* pointer, const char* name) {
  if (!pointer)
    throw vellumor::text::InvalidArgument(std::string("AIInvocationGateway needs ") + name);
  return *pointer;
}

}  // namespace

// Members are initialised in the order the header declares them, and several depend on earlier
// ones: hub_ comes before the assembler and commit service built over it, and each own_ pointer
// before the member that refers to it. Reordering the declarations would read uninitialised
// members. The model service is demanded only when no attempt service is given.
AIInvocationGateway::AIInvocationGateway(Collaborators collaborators)
    : definition_service_(required(collaborators.definition_service, "a definition service")),
      hub_(collaborators.hub ? *collaborators.hub : variable_hub_port()),
      own_assembler_(collaborators.prompt_assembler
                         ? nullptr
                         : std::make_unique<LibraryPromptAssembler>(hub_)),
      assembler_(collaborators.prompt_assembler ? *collaborators.prompt_assembler
                                                : *own_assembler_),
      own_attempts_(collaborators.attempt_service
                        ? nullptr
                        : std::make_unique<AttemptService>(
                              required(collaborators.llm_service, "a model service"))),
      attempts_(collaborators.attempt_service ? collaborators.attempt_service
                                              : own_attempts_.get()),
      own_commits_(collaborators.commit_service
                       ? nullptr
                       : std::make_unique<AdoptionCommitService>(
                             AdoptionCommitService::Dependencies{.hub = &hub_})),
      commits_(collaborators.commit_service ? collaborators.commit_service : own_commits_.get()) {}

AIInvocationGateway::~AIInvocationGateway() = default;

domain::InvocationResult AIInvocationGateway::prefix(const domain::InvocationRequest& request) {
  if (request.config) {
    // Fields assigned after construction are unchecked: check them again
    // before anything exists, so a refused config leaves no session behind.
    const auto& config = *request.config;
    [[maybe_unused]] const domain::GenerationConfig checked(
        config.model, config.max_tokens, config.temperature, config.response_format);
  }
  const domain::InvocationDefinition definition = definition_service_.load(request);
  // The request's own policy and continuation win; the definition supplies them only where the
  // request has none.
  const InvocationPolicy policy = request.policy.value_or(definition.default_policy);
  std::optional<domain::ContinuationRef> continuation = request.continuation;
  if (!continuation && !definition.continuation_handler_key.empty()) {
    continuation =
        domain::ContinuationRef{definition.continuation_handler_key, domain::JsonMap::object()};
  }
  // The session is created after the definition has loaded, so a failed load leaves none behind.
  // It holds the policy chosen above, which the later stages read.
  domain::InvocationSession session = sessions_.create(
      request.operation, request.node_key, policy, request.context, continuation, request.metadata);
  sessions_.update_status(session, InvocationSessionStatus::kDefinitionResolved);
  sessions_.update_status(session, InvocationSessionStatus::kContextResolved);
  domain::VariablePlan plan =
      hub_.resolve(definition, request.variables, request.context, std::nullopt);
  sessions_.update_status(session, InvocationSessionStatus::kVariablesResolved);
  // Compiled also for a blocked plan, so the author sees the prompt and why.
  domain::PromptSnapshot snapshot = assembler_.compile(definition, plan);
  sessions_.attach_prompt(session, snapshot, plan);
  // Blocking is tested first, so a plan with missing values ends as blocked even under a policy
  // that would otherwise wait for review. If neither branch runs, the status left by attach_prompt
  // stands, and invoke looks for it.
  if (!plan.ok()) {
    sessions_.update_status(session, InvocationSessionStatus::kBlocked);
  } else if (domain::stops_before_call(policy)) {
    sessions_.update_status(session, InvocationSessionStatus::kAwaitingPreCallReview);
  }
  domain::InvocationResult result{.session = std::move(session)};
  result.prompt_snapshot = std::move(snapshot);
  result.variable_plan = std::move(plan);
  return result;
}

domain::InvocationResult AIInvocationGateway::prepare(const domain::InvocationRequest& request) {
  return prefix(request);
}

domain::InvocationResult AIInvocationGateway::invoke(const domain::InvocationRequest& request) {
  domain::InvocationResult result = prefix(request);
  // The status is tested, not the policy, so this one check covers both a blocked plan and a
  // review before the call. The result then has no attempt.
  if (result.session.status != InvocationSessionStatus::kPromptCompiled) return result;
  result.attempt = attempts_->generate(result.session, *result.prompt_snapshot, request.config);
  if (result.session.policy == InvocationPolicy::kReviewAfterCall) {
    sessions_.update_status(result.session, InvocationSessionStatus::kAwaitingAcceptance);
    return result;
  }
  return accept_and_commit(std::move(result));
}

domain::InvocationResult AIInvocationGateway::generate_prepared_streaming(
    domain::InvocationSession& session, const domain::PromptSnapshot& snapshot,
    const std::optional<domain::GenerationConfig>& config, const ChunkCallback& on_chunk) {
  domain::InvocationAttempt attempt =
      attempts_->generate_streaming(session, snapshot, config, on_chunk);
  // Copied only after the stream has ended, so the copy includes the status the attempt service
  // set on the caller's session. From here on the copy is what changes, and it must be written
  // back.
  domain::InvocationResult result{.session = session};
  result.attempt = std::move(attempt);
  result.prompt_snapshot = snapshot;
  result.variable_plan = session.variable_plan;
  // A stopped or blank stream has nothing to accept: the attempt service has
  // already set the session "cancelled" or "failed".
  if (result.attempt->status != domain::InvocationAttemptStatus::kSucceeded) return result;
  if (result.session.policy == InvocationPolicy::kReviewAfterCall) {
    sessions_.update_status(result.session, InvocationSessionStatus::kAwaitingAcceptance);
  } else {
    try {
      accept_and_commit_in_place(result);
    } catch (...) {
      // Hands the caller the session as the failed commit left it, so that this state can still be
      // saved, and then passes the error on.
      session = result.session;
      throw;
    }
  }
  session = result.session;
  return result;
}

domain::InvocationResult AIInvocationGateway::accept_and_commit(domain::InvocationResult result) {
  accept_and_commit_in_place(result);
  return result;
}

// The decision is stored in the result before the commit starts, so it is still there if the
// commit throws. It is made in the name of "system", with the policy that allowed it noted in its
// metadata.
void AIInvocationGateway::accept_and_commit_in_place(domain::InvocationResult& result) {
  const std::string policy_text(domain::to_text(result.session.policy));
  result.decision = adoption_.accept(result.session, *result.attempt, "system", false, false, false,
                                     domain::JsonMap{{"auto_accept_policy", policy_text}});
  result.commit = commits_->commit(result.session, *result.decision);
}

}  // namespace vellumor::application::invocation
