/*
 * Turns the prompt gateway's render events into spans of the calling thread's trace.
 * `ensure_trace` opens or fills the thread-local trace, and `record` later finds it there through
 * the TraceRecorder, so the two calls must run on one thread to share an id. Exceptions caught in
 * either cost trace data, not the render.
 */
#include "infrastructure/llm/trace/gateway_trace_recorder.h"

#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/llm/trace/trace_values.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

namespace {

using nlohmann::ordered_json;

auto gateway_trace_recorder_log() {
  static auto instance = logging::get_logger("llm.trace");
  return instance;
}

// A missing or non-string part becomes an empty string, so the payload built from it has both keys
// and its `get<std::string>()` calls always meet a string.
std::string prompt_text(const ordered_json& prompt, const char* key) {
  auto found = prompt.find(key);
  return found != prompt.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

void GatewayTraceRecorder::ensure_trace(const ordered_json& raw_variables) noexcept {
  try {
    TraceContext::Options options;
    options.novel_id = extract_novel_id(raw_variables);
    // Takes effect only on a new trace or one still called "ai_call"; a trace already named by its
    // work keeps that name.
    options.operation = "prompt_render";
    options.metadata = ordered_json{{"entry", "PromptGateway.render"}};
    // The qualifier selects the free function, since the bare name would find this member. The
    // returned pointer can be dropped because the thread's slot keeps the trace alive.
    llm::ensure_trace(options);
  } catch (const std::exception& error) {
    VLOG_DEBUG(gateway_trace_recorder_log(), "提示词渲染的 Trace 未打开: {}", error.what());
  } catch (...) {
    // Tracing never fails the render it watches.
  }
}

void GatewayTraceRecorder::record(const infrastructure::prompts::GatewaySpan& span) noexcept {
  try {
    TraceRecorder& recorder = recorder_ != nullptr ? *recorder_ : get_trace_recorder();
    // Skips hashing whole variables and prompts when nothing would be stored.
    if (!recorder.enabled()) return;
    // Trace, novel and operation stay unset, so `record_span` takes them from the thread's current
    // trace. With no current trace it opens one named "ai_call" with an empty novel id.
    SpanRequest request;
    request.phase = span.phase;
    SpanFields& fields = request.fields;
    fields.node_id = span.node_key;
    fields.node_type = "prompt";
    fields.contract_key = span.node_key;
    fields.contract_version = span.contract_version;
    fields.source = span.source;
    fields.variables_hash = content_hash(span.variables);
    fields.variables_preview = preview_value(span.variables);
    if (span.carries_full_variables) fields.variables_full = span.variables;
    fields.variable_sources = span.variable_sources;
    if (span.prompt) {
      // The same payload and preview as the model service's request span, so
      // equal prompts hash alike in both.
      const ordered_json payload{{"system", prompt_text(*span.prompt, "system")},
                                 {"user", prompt_text(*span.prompt, "user")}};
      fields.prompt_hash = content_hash(payload);
      fields.prompt_preview =
          ordered_json{{"system", preview_text(payload["system"].get<std::string>())},
                       {"user", preview_text(payload["user"].get<std::string>())}};
      fields.prompt_full = payload;
    }
    // Anything but an object is replaced by an empty one, keeping the field an object for the
    // store.
    fields.metadata = span.metadata.is_object() ? span.metadata : ordered_json::object();
    recorder.record_span(std::move(request));
  } catch (const std::exception& error) {
    VLOG_DEBUG(gateway_trace_recorder_log(), "提示词 span 未记录: {}", error.what());
  } catch (...) {
    // Tracing never fails the render it watches.
  }
}

GatewayTraceRecorder& gateway_trace_recorder() {
  static GatewayTraceRecorder recorder;
  return recorder;
}

}  // namespace vellumor::llm
