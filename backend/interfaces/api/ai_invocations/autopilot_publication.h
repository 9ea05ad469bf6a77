#pragma once

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_records.h"

// The state of an autopilot session ("autopilot." operations) as the novel's
// live record shows it, so a novel paused for review learns that its AI call
// was answered.
namespace vellumor::interfaces::ai_invocations {

// The members published for `session`: the active-invocation members, with
// the review flag and pause reason its status implies.
nlohmann::ordered_json autopilot_session_members(const domain::InvocationSession& session);

// The novel id of an autopilot session (metadata `novel_id`, else context
// `novel_id`, trimmed); empty for another operation or without one.
std::string autopilot_session_novel_id(const domain::InvocationSession& session);

// Publishes the members into the novel's record; does nothing for a session
// without an autopilot novel id. Never throws: an unreachable shared state is
// skipped.
void publish_autopilot_session_state(const domain::InvocationSession& session);

}  // namespace vellumor::interfaces::ai_invocations
