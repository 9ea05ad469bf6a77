#pragma once

#include <memory>
#include <optional>

#include "engine/pipeline/autopilot_invocation_ports.h"
#include "infrastructure/runtime/shared_state/autopilot_session_publisher.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::persistence {
class DatabaseConnection;
}
namespace vellumor::application::invocation {
class AdoptionCommitService;
class VariableHubPort;
}  // namespace vellumor::application::invocation
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::engine::autopilot {

// What an orchestrator is built on.
struct OrchestratorSetup {
  std::shared_ptr<domain::LLMService> llm_service{};  // required
  // Definitions are read from it and every record is saved to it; null: the
  // process's database.
  persistence::DatabaseConnection* database = nullptr;
  application::invocation::VariableHubPort* hub = nullptr;  // null: the process's Hub port
  // Unset: sessions are saved but never published into a book's record (the
  // helper invoker's calls, which nobody waits for in the panel).
  std::optional<runtime::AutopilotSessionPublisher> publisher{};
  // The prompt library the sessions compile from; null: the process's.
  infrastructure::prompts::PromptRegistry* registry = nullptr;
  // Commits accepted sessions (and runs their continuations); null: one over
  // the process's stores.
  application::invocation::AdoptionCommitService* commits = nullptr;
};

// The autopilot's one door to the invocation control plane. Keeps no record
// beyond the call: sessions, attempts, decisions and commits live in the
// database only.
//
// Thread safety: one call at a time (the worker's loop thread, or one
// request's thread for a throw-away host).
class InvocationOrchestrator final : public pipeline::AutopilotInvocationOrchestrator {
 public:
  // Registers the autopilot continuations in the process registry. Throws
  // "autopilot invocation orchestrator requires llm_service" without a model.
  explicit InvocationOrchestrator(OrchestratorSetup setup);
  ~InvocationOrchestrator() override;

  domain::InvocationResult prepare(const pipeline::AutopilotInvocationIntent& intent) override;
  pipeline::AutopilotInvocationOutcome complete_prepared(
      const pipeline::AutopilotInvocationIntent& intent,
      domain::InvocationResult& prepared) override;
  pipeline::AutopilotInvocationOutcome generate_prepared_streaming(
      const pipeline::AutopilotInvocationIntent& intent, domain::InvocationResult& prepared,
      const domain::GenerationConfig& config,
      const pipeline::InvocationChunkCallback& on_chunk) override;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The control-plane request of an intent: policy AUTOPILOT_PAUSE without a
// hint, the intent's continuation key when given, `novel_id` and `stage` laid
// over its metadata, and its config (a map of `model`, `max_tokens`,
// `temperature`, `response_format`; another key throws
// std::invalid_argument).
domain::InvocationRequest build_invocation_request(
    const pipeline::AutopilotInvocationIntent& intent);

}  // namespace vellumor::engine::autopilot
