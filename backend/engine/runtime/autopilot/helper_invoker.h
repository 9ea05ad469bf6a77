#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/pipeline/autopilot_invocation_ports.h"
#include "engine/pipeline/pipeline_context.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::engine::autopilot {

// Publishes the contract of (operation, node key); throws when it cannot.
using HelperContractEnsurer =
    std::function<void(const std::string& operation, const std::string& node_key)>;

// Small direct calls of the autopilot (voice rewrite, tension score, chapter
// and beat bridges) over an orchestrator of their own: always the DIRECT
// policy, the accepted text returned. Its orchestrator saves the sessions
// but publishes none into a book's record: nobody waits for a helper in the
// AI request panel, and publishing one would overwrite the fields of a book
// session that still waits there.
class OrchestratedHelperInvoker final : public application::ports::AutopilotHelperInvoker {
 public:
  // Empty `ensure_contract`: the process's contract registry.
  explicit OrchestratedHelperInvoker(
      std::shared_ptr<pipeline::AutopilotInvocationOrchestrator> orchestrator,
      HelperContractEnsurer ensure_contract = {});

  // Throws PromptTemplateUnavailable "AI invocation contract unavailable:
  // {operation}/{node}: {cause}" when the contract cannot be published, and
  // "Autopilot helper invocation did not complete: {operation}/{node}
  // status={status}" for any outcome but "completed".
  std::string invoke_text(const application::ports::AutopilotHelperRequest& request) override;

 private:
  std::shared_ptr<pipeline::AutopilotInvocationOrchestrator> orchestrator_;
  HelperContractEnsurer ensure_contract_;
};

// The orchestrator and helper-invoker factories of a process, over its
// database (null: the process's). Orchestrators publish into the book's
// record through the process's shared state; helper invokers do not.
pipeline::AutopilotInvocationFactories make_autopilot_invocation_factories(
    persistence::DatabaseConnection* database = nullptr);

}  // namespace vellumor::engine::autopilot
