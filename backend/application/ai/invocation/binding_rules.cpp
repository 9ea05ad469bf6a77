/*
 * Rules shared by code that handles bindings and sessions, both plain functions of their argument
 * without state.
 */
#include "application/ai/invocation/binding_rules.h"

#include "common/text/value_text.h"
#include "domain/variables/variable_keys.h"

namespace vellumor::application::invocation {

bool is_runtime_only_binding(const domain::VariableBinding& binding) {
  // `rfind` from position 0 tests the prefix alone: "system.x" matches, "novel.system.x" does not.
  return domain::is_runtime_only_binding_source(binding.source) ||
         binding.variable_key.rfind("system.", 0) == 0;
}

std::string session_trace_id(const domain::InvocationSession& session) {
  const auto found = session.metadata.find("trace_id");
  const std::string trace_id =
      found == session.metadata.end() || found->is_null() ? std::string() : text::str(*found);
  return trace_id.empty() ? session.id : trace_id;
}

}  // namespace vellumor::application::invocation
