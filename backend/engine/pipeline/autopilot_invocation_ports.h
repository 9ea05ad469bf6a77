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

// What a streamed invocation ended with.
struct AutopilotInvocationOutcome {
  std::string accepted_content;  // empty when the session needs acceptance, failed or was cancelled
  std::string session_id;
};

// Receives each chunk and the whole text so far; false stops the stream and
// ends the session as cancelled.
using InvocationChunkCallback = std::function<bool(std::string_view chunk, const std::string& accumulated)>;

// Opens a session under the intent's policy and streams its model call.
class AutopilotInvocationOrchestrator {
 public:
  virtual ~AutopilotInvocationOrchestrator() = default;
  // The prepared session ("awaiting_pre_call_review", "blocked" or
  // "prompt_compiled"). Throws the invocation layer's errors.
  virtual domain::InvocationResult prepare(const AutopilotInvocationIntent& intent) = 0;
  // Throws the model stream's error after the invocation layer marked the
  // attempt and session failed.
  virtual AutopilotInvocationOutcome generate_prepared_streaming(const AutopilotInvocationIntent& intent,
                                                                 domain::InvocationResult& prepared,
                                                                 const domain::GenerationConfig& config,
                                                                 const InvocationChunkCallback& on_chunk) = 0;
};

// The object that keeps the autopilot's orchestrator once it is built.
class AutopilotHost {
 public:
  virtual ~AutopilotHost() = default;
  // Built on first use and kept. Throws when no orchestrator can be built.
  virtual std::shared_ptr<AutopilotInvocationOrchestrator> get_or_create_autopilot_orchestrator() = 0;
};

using application::ports::AutopilotHelperInvoker;
using application::ports::AutopilotHelperRequest;

}  // namespace vellumor::engine::pipeline
