#pragma once

#include <memory>

#include "infrastructure/llm/trace/trace_recorder.h"

namespace vellumor::llm {

// The span store over the process's database: one insert into
// `ai_trace_spans` per span on the calling thread's own connection.
std::shared_ptr<AiSpanStore> make_default_ai_span_store();

}  // namespace vellumor::llm
