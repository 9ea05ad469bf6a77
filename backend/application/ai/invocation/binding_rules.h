#pragma once

#include <string>

#include "domain/invocation/invocation_records.h"

namespace vellumor::application::invocation {

// A binding whose value serves one call only and never reaches the Variable
// Hub: a runtime-only source ("prompt_input", "runtime_only",
// "derived_config", "system_template") or a "system." variable key.
bool is_runtime_only_binding(const domain::VariableBinding& binding);

// The session metadata's `trace_id`, else the session id: the trace a
// session's Hub writes are filed under.
std::string session_trace_id(const domain::InvocationSession& session);

}  // namespace vellumor::application::invocation
