/*
 * Gives one call a trace of its own, tagged from the thread's current trace, which becomes current
 * again when the scope ends.
 */
#include "infrastructure/llm/trace/call_trace_scope.h"

#include <utility>

namespace vellumor::llm {

namespace {

TraceContext::Options inherited(TraceContext::Options options) {
  const TracePtr outer = get_current_trace();
  if (!outer) return options;
  if (options.novel_id.empty()) options.novel_id = outer->novel_id();
  // Stage and label are taken together, so a given stage with an empty label never gets the outer
  // stage's label.
  if (options.stage.empty()) {
    options.stage = outer->stage();
    options.stage_label = outer->stage_label();
  }
  if (options.operation == "ai_call") options.operation = outer->operation();
  if (!options.user_id) options.user_id = outer->user_id();
  return options;
}

}  // namespace

// `trace_` is initialised before `scope_`, so `inherited` still sees the outer trace.
CallTraceScope::CallTraceScope(TraceContext::Options options)
    : trace_(TraceContext::create(inherited(std::move(options)))), scope_(trace_) {}

}  // namespace vellumor::llm
