#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/invocation/invocation_records.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

// Finding the value of an output binding in an accepted JSON payload; used by
// the commit and by the continuation handlers of other subsystems.
namespace vellumor::application::invocation {

class VariableHubPort;

// The output bindings of the session's snapshot set (node: the snapshot's,
// else the session's); without a snapshot or set, those of the published
// definition of the session's pair; none when neither names a set.
std::vector<domain::VariableBinding> load_session_output_bindings(
    VariableHubPort& hub, persistence::DatabaseConnection& db,
    const domain::InvocationSession& session);

// The payload entries under `key`: its own value when that is a map, else
// the entries "key.a.b" gathered into a nested map; nullopt when none.
std::optional<domain::JsonMap> collect_dotted_children(const domain::JsonMap& payload,
                                                       const std::string& key);

// The first candidate (trimmed, empty ones skipped) that names a value: a
// direct key (a stored null ends the search with nothing), its dotted
// children, or the value at it read as a path.
std::optional<domain::JsonMap> resolve_output_payload_value(
    VariableHubPort& hub, const domain::JsonMap& payload,
    const std::vector<std::string>& candidates);

// The candidates of a binding: source path or alias; the alias when a source
// path is set; the variable key.
std::vector<std::string> output_binding_candidates(const domain::VariableBinding& binding);

// Values of the enabled bindings found in `payload`, by alias and by
// variable key.
std::pair<domain::JsonMap, domain::JsonMap> extract_bound_output_values(
    VariableHubPort& hub, const domain::JsonMap& payload,
    const std::vector<domain::VariableBinding>& bindings);

}  // namespace vellumor::application::invocation
