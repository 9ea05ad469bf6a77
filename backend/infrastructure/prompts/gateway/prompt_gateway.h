#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "domain/ports/prompt.h"
#include "infrastructure/prompts/gateway/prompt_contract.h"

namespace vellumor::infrastructure::prompts {

class PromptRegistry;
class VariableRegistry;

class PromptGatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The variables, the rendered prompt or an answer failed their checks.
class PromptGatewayValidationError : public PromptGatewayError {
 public:
  using PromptGatewayError::PromptGatewayError;
};

// The contract's node is not in the prompt library.
class PromptGatewayNodeMissingError : public PromptGatewayError {
 public:
  using PromptGatewayError::PromptGatewayError;
};
using PromptGatewayPackageMissingError = PromptGatewayNodeMissingError;

struct PromptGatewayRenderResult {
  domain::Prompt prompt;  // trimmed texts
  std::string node_key;
  std::string contract_version;
  std::string source = "registry";
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();  // as validated

  // "[System]\n<system>\n\n[User]\n<user>".
  std::string as_text() const;
};

// One step of a render, as the trace records it.
struct GatewaySpan {
  std::string phase;   // "variables_validated", "prompt_rendered" or "error"
  std::string source;  // "config" or "library"
  std::string node_key;
  std::string contract_version;
  nlohmann::ordered_json variables;              // validated, or raw for a validation error
  bool carries_full_variables = false;           // the trace also keeps `variables` whole
  nlohmann::ordered_json variable_sources;       // one map per variable name, sorted
  std::optional<nlohmann::ordered_json> prompt;  // {"system", "user"} of a rendered prompt
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

// Where the gateway's spans go: the AI trace of the calling task. Must not
// throw; recording never fails a render.
class GatewaySpanRecorder {
 public:
  virtual ~GatewaySpanRecorder() = default;
  // Opens the task's trace when none is open ("prompt_render"), taking the
  // novel id from the raw variables.
  virtual void ensure_trace(const nlohmann::ordered_json& raw_variables) noexcept = 0;
  virtual void record(const GatewaySpan& span) noexcept = 0;
};

// Renders a contract: validates the variables against its schema, renders the
// node through the prompt registry, and refuses a prompt that still has
// unresolved placeholders or an empty text. There is no fallback text: a node
// missing from the library blocks the call.
//
// Thread safety: stateless; any thread may render at once.
class PromptGateway {
 public:
  // Null arguments: the process-wide registry and variable registry, and no
  // recording. All must outlive the gateway.
  explicit PromptGateway(PromptRegistry* registry = nullptr, VariableRegistry* variables = nullptr,
                         GatewaySpanRecorder* recorder = nullptr);

  // Throws PromptGatewayValidationError, PromptGatewayNodeMissingError, or
  // the prompt library's own failure.
  PromptGatewayRenderResult render(
      const PromptContract& contract,
      const nlohmann::ordered_json& variables = nlohmann::ordered_json::object()) const;

  // The payload unchanged without an output schema, else the validated
  // record. Throws PromptGatewayValidationError.
  nlohmann::ordered_json validate_output(const PromptContract& contract,
                                         const nlohmann::ordered_json& payload) const;

 private:
  void record(GatewaySpan span, const PromptContract& contract) const noexcept;
  nlohmann::ordered_json variable_sources(const std::string& node_key,
                                          const nlohmann::ordered_json& variables) const;
  void record_error(const PromptContract& contract, const nlohmann::ordered_json& variables,
                    const std::string& stage, const std::string& error,
                    const std::string& error_type) const noexcept;

  PromptRegistry* const registry_;
  VariableRegistry* const variables_;
  GatewaySpanRecorder* const recorder_;
};

// The process-wide gateway.
PromptGateway& get_prompt_gateway();
// Sets the recorder of the process-wide gateway's spans (before first use).
void set_prompt_gateway_recorder(GatewaySpanRecorder* recorder);

// {name, source} entries for variable names that look like injected context:
// "genre" → "GenrePack", "policy"/"rule" → "PolicyPack",
// "context"/"memory"/"outline" → "Context".
nlohmann::ordered_json context_injection(const nlohmann::ordered_json& variables);

}  // namespace vellumor::infrastructure::prompts
