#pragma once

#include <string>
#include <string_view>

#include "infrastructure/llm/trace/call_trace_scope.h"

namespace vellumor::ai {

// The trace options of one model call of `novel_id` at `stage_key`, a key of
// the AI call stage table, labelled from the table. For llm::CallTraceScope.
llm::TraceContext::Options stage_trace(std::string novel_id, std::string_view stage_key);

}  // namespace vellumor::ai
