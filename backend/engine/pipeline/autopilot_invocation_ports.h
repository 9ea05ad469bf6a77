#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/ports/autopilot_services.h"
#include "domain/invocation/invocation_enums.h"
#include "domain/invocation/invocation_records.h"
#include "domain/ports/generation_config.h"

// The autopilot's side of the invocation control plane as the pipeline sees
// it: the orchestrator that opens and streams one reviewed call and the host
// that keeps it. The helper invoker of small direct calls is the autopilot's
// port in application/ports/autopilot_services.h.
namespace vellumor::engine::pipeline {

struct AutopilotInvocationIntent {
  std::string novel_id;
  std::string stage;
  std::string operation;
  std::string node_key;
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  nlohmann::ordered_json explicit_variables = nlohmann::ordered_json::object();
  std::string continuation_handler_key;
  std::optional<domain::InvocationPolicy> policy_hint;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
};

// What one call ended with. Callers take a continuation's result from
// `payload["commit"]["result"]["continuation"]`.
struct AutopilotInvocationOutcome {
  std::string
      accepted_content{};  // empty when the session needs acceptance, failed or was cancelled
  std::string session_id{};
  std::string status{};  // the session status value at return
  std::string
      next_action{};  // "acceptance_required", "failed", "cancelled" or the commit status value
  std::string attempt_id{};  // empty when no attempt ran
  std::string node_key{};
  std::string operation{};
  std::string
      autopilot_pause_reason{};  // "awaiting_ai_review", "ai_invocation_retry_required" or ""
  // `session`, `attempt`, `decision`, `commit`, `prompt_snapshot`,
  // `variable_plan` (null when absent).
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
};

// Receives each chunk and the whole text so far; false stops the stream and
// ends the session as cancelled.
using InvocationChunkCallback =
    std::function<bool(std::string_view chunk, const std::string& accumulated)>;

// Opens a session under the intent's policy and runs its model call, plainly
// or streamed; every record is saved and the session's state published into
// the book's live record on every outcome, failures included.
class AutopilotInvocationOrchestrator {
 public:
  virtual ~AutopilotInvocationOrchestrator() = default;
  // The prepared session ("awaiting_pre_call_review", "blocked" or
  // "prompt_compiled"). Throws the invocation layer's errors.
  virtual domain::InvocationResult prepare(const AutopilotInvocationIntent& intent) = 0;
  // prepare, then complete_prepared.
  virtual AutopilotInvocationOutcome request(const AutopilotInvocationIntent& intent) {
    domain::InvocationResult prepared = prepare(intent);
    return complete_prepared(intent, prepared);
  }
  // One plain model call of a prepared session. A waiting or blocked session
  // returns at once. Throws the model's error after the failed session was
  // saved and published.
  virtual AutopilotInvocationOutcome complete_prepared(const AutopilotInvocationIntent& intent,
                                                       domain::InvocationResult& prepared) = 0;
  // Throws the model stream's error after the invocation layer marked the
  // attempt and session failed.
  virtual AutopilotInvocationOutcome generate_prepared_streaming(
      const AutopilotInvocationIntent& intent, domain::InvocationResult& prepared,
      const domain::GenerationConfig& config, const InvocationChunkCallback& on_chunk) = 0;
};

// The object that keeps the autopilot's orchestrator once it is built.
class AutopilotHost {
 public:
  virtual ~AutopilotHost() = default;
  // Built on first use and kept. Throws when no orchestrator can be built.
  virtual std::shared_ptr<AutopilotInvocationOrchestrator>
  get_or_create_autopilot_orchestrator() = 0;
};

using application::ports::AutopilotHelperInvoker;
using application::ports::AutopilotHelperRequest;

}  // namespace vellumor::engine::pipeline
