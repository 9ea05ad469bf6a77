#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/invocation/invocation_records.h"

namespace vellumor::application::invocation {

class VariableHubPort;

// Writes the resolved input values of a created invocation back into the
// Variable Hub, each as a new current version with its lineage, and notes
// what was written in the session metadata ("input_variable_materialization").
// Values of runtime-only bindings, "system." keys, unbound aliases,
// projected or rendered bindings, and values whose scope the session's
// context cannot name (bound_context_key) are not written. Returns {skipped, reason}
// ("missing_variable_plan", "no_materializable_inputs") or {skipped: false,
// written, binding_set_id}. A Hub error passes through; earlier writes stay.
domain::JsonMap materialize_input_variables(
    VariableHubPort& hub, domain::InvocationSession& session,
    const domain::InvocationDefinition& definition, const std::optional<domain::VariablePlan>& plan,
    const std::vector<domain::VariableBinding>& extra_bindings = {},
    const std::string& updated_by = "system");

}  // namespace vellumor::application::invocation
