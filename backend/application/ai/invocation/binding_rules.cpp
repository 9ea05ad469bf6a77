#include "application/ai/invocation/binding_rules.h"

#include <algorithm>
#include <iterator>

#include "common/text/value_text.h"

namespace vellumor::application::invocation {
namespace {

constexpr const char* kRuntimeOnlySources[] = {"prompt_input", "runtime_only", "derived_config", "system_template"};

}  // namespace

bool is_runtime_only_binding(const domain::VariableBinding& binding) {
  return std::find(std::begin(kRuntimeOnlySources), std::end(kRuntimeOnlySources), binding.source) !=
             std::end(kRuntimeOnlySources) ||
         binding.variable_key.rfind("system.", 0) == 0;
}

std::string session_trace_id(const domain::InvocationSession& session) {
  const auto found = session.metadata.find("trace_id");
  const std::string trace_id =
      found == session.metadata.end() || found->is_null() ? std::string() : text::str(*found);
  return trace_id.empty() ? session.id : trace_id;
}

}  // namespace vellumor::application::invocation
