#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_records.h"

// What the setup continuations read from their session: the setup context
// the routes stored, the resolved input values, the novel id, and the
// values the session's output bindings pick out of an answer.
namespace vellumor::application::planning::setup {

// The session context's "setup_context" when it is an object, else {}.
nlohmann::ordered_json session_setup_context(const domain::InvocationSession& session);
// The resolved input values of the session's variable plan by alias ({}
// without a plan).
nlohmann::ordered_json session_input_aliases(const domain::InvocationSession& session);
// The session context's novel id as text; "" without one.
std::string session_novel_id(const domain::InvocationSession& session);

// The values the session's output bindings find in `answer`, by variable
// key (an empty object when the session has no output bindings).
nlohmann::ordered_json bound_output_values(const domain::InvocationSession& session,
                                           const nlohmann::ordered_json& answer);
std::optional<nlohmann::ordered_json> bound_output_value(const domain::InvocationSession& session,
                                                         const nlohmann::ordered_json& answer,
                                                         const std::string& key);

}  // namespace vellumor::application::planning::setup
