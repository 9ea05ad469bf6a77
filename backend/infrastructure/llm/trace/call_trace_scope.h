#pragma once

#include "infrastructure/llm/trace/trace_context.h"

namespace vellumor::llm {

// A trace of its own for one model call, current for the scope's life: the
// call's spans (request, answer, parsing) share its id and no other call's,
// so the trace view lists the call once. What `options` leaves empty (novel,
// stage with its label, operation, user) is taken from the trace current
// before, so a call inside a tagged piece of work keeps the work's tags; a
// stage given here wins over the work's (knowledge extraction run inside a
// bible generation is still knowledge extraction).
//
// Not copyable; lives on the calling thread's stack.
class CallTraceScope {
 public:
  explicit CallTraceScope(TraceContext::Options options = {});
  CallTraceScope(const CallTraceScope&) = delete;
  CallTraceScope& operator=(const CallTraceScope&) = delete;

  const TracePtr& trace() const { return trace_; }

 private:
  TracePtr trace_;
  TraceScope scope_;
};

}  // namespace vellumor::llm
