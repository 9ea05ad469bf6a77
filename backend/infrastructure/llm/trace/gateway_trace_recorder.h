#pragma once

#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::llm {

class TraceRecorder;

// Files the prompt gateway's spans in the AI trace of the calling thread:
// node id and contract key from the contract's node, node type "prompt",
// hashes and redacted previews of the variables and of the rendered prompt.
// `ensure_trace` opens the thread's trace even while recording is switched
// off. Thread safe; never throws.
class GatewayTraceRecorder final : public infrastructure::prompts::GatewaySpanRecorder {
 public:
  // Null `recorder`: the process-wide recorder, looked up at each span.
  // A given recorder must outlive this one.
  explicit GatewayTraceRecorder(TraceRecorder* recorder = nullptr) : recorder_(recorder) {}

  void ensure_trace(const nlohmann::ordered_json& raw_variables) noexcept override;
  void record(const infrastructure::prompts::GatewaySpan& span) noexcept override;

 private:
  TraceRecorder* const recorder_;
};

// The recorder over the process-wide trace recorder, for
// `set_prompt_gateway_recorder` at process start.
GatewayTraceRecorder& gateway_trace_recorder();

}  // namespace vellumor::llm
