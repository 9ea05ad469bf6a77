/*
 * Runs one small model call from start to finish and hands back its accepted text, turning each
 * unfinished outcome into an exception. A request first has its contract ensured, then becomes an
 * intent that goes through the orchestrator's prepare and complete_prepared in that order. The
 * factories at the end build the orchestrators, with or without a publisher, for whoever holds an
 * LLM service.
 */
#include "engine/runtime/autopilot/helper_invoker.h"

#include <stdexcept>
#include <utility>

#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "engine/runtime/autopilot/invocation_orchestrator.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::engine::autopilot {

OrchestratedHelperInvoker::OrchestratedHelperInvoker(
    std::shared_ptr<pipeline::AutopilotInvocationOrchestrator> orchestrator,
    HelperContractEnsurer ensure_contract)
    : orchestrator_(std::move(orchestrator)), ensure_contract_(std::move(ensure_contract)) {
  if (!orchestrator_) throw std::invalid_argument("helper invoker requires an orchestrator");
}

std::string OrchestratedHelperInvoker::invoke_text(
    const application::ports::AutopilotHelperRequest& request) {
  const std::string pair = request.operation + "/" + request.node_key;
  try {
    // Runs before prepare, so a contract that cannot be published fails the call before a session
    // has been made or saved.
    if (ensure_contract_) {
      ensure_contract_(request.operation, request.node_key);
    } else {
      application::invocation::ensure_invocation_contract(request.operation, request.node_key);
    }
  } catch (const std::exception& error) {
    throw infrastructure::prompts::PromptTemplateUnavailable(
        "AI invocation contract unavailable: " + pair + ": " + error.what());
  }
  pipeline::AutopilotInvocationIntent intent;
  intent.novel_id = request.novel_id;
  intent.stage = request.stage;
  intent.operation = request.operation;
  intent.node_key = request.node_key;
  intent.context = request.context;
  intent.explicit_variables = request.explicit_variables;
  intent.policy_hint = domain::InvocationPolicy::kDirect;
  intent.metadata = request.metadata;
  intent.config = request.config;
  // Kept in a non-const local because complete_prepared fills in the attempt, decision and commit
  // on this same result.
  domain::InvocationResult prepared = orchestrator_->prepare(intent);
  const pipeline::AutopilotInvocationOutcome outcome =
      orchestrator_->complete_prepared(intent, prepared);
  // No one is asked to step in here, so a status such as "blocked" or "failed" becomes an error.
  // Exceptions from the two orchestrator calls pass through unchanged.
  if (outcome.status != "completed") {
    throw std::runtime_error("Autopilot helper invocation did not complete: " + pair +
                             " status=" + outcome.status);
  }
  return outcome.accepted_content;
}

pipeline::AutopilotInvocationFactories make_autopilot_invocation_factories(
    persistence::DatabaseConnection* database) {
  pipeline::AutopilotInvocationFactories factories;
  // Captures the bare pointer, so a database given here must outlive the factories and what they
  // build. A null one is resolved when an orchestrator is constructed, not now.
  factories.orchestrator = [database](std::shared_ptr<domain::LLMService> llm) {
    return std::make_shared<InvocationOrchestrator>(
        OrchestratorSetup{.llm_service = std::move(llm),
                          .database = database,
                          .publisher = runtime::AutopilotSessionPublisher()});
  };
  // Leaves the publisher unset, which makes the orchestrator's publish step return at once while
  // its saving goes on.
  factories.helper_invoker = [database](std::shared_ptr<domain::LLMService> llm) {
    auto orchestrator = std::make_shared<InvocationOrchestrator>(
        OrchestratorSetup{.llm_service = std::move(llm), .database = database});
    return std::make_shared<OrchestratedHelperInvoker>(std::move(orchestrator));
  };
  return factories;
}

}  // namespace vellumor::engine::autopilot
