#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/ai-invocations": where the user interface drives a reviewed AI call —
// open a session, look at its frozen prompt and variables, edit the draft or
// fill variables, start the call (which runs in the background while the
// client polls), accept or reject the result and commit it.
//
// POST ""                              create; session, attempt, decision, commit, next_action
// GET  "/{session_id}"                 the session with live variables and its latest records
// POST "/{session_id}/prompt-draft/preview"   prompt_snapshot, variable_plan (nothing saved)
// PUT  "/{session_id}/prompt-draft"    session, next_action
// PUT  "/{session_id}/variables"       session, next_action, variable_writes
// POST "/{session_id}/resume"          session, attempt, next_action "generating" (or blocked)
// POST "/{session_id}/retry"           as resume
// POST "/{session_id}/accept"          session, decision, next_action "commit_required"
// POST "/{session_id}/reject"          session, decision, next_action "cancelled"
// POST "/{session_id}/commits"         session, commit, next_action
//
// Routes that change one session run one after another for that session. An
// "autopilot." session's changes are published into its novel's live record.
namespace vellumor::interfaces {

http::RouteGroup build_ai_invocation_routes(const AppContext& context);

// The create route's steps for other route groups; refusals are thrown as
// http::HttpError. `body` follows the create request's schema (it is
// validated here).
nlohmann::ordered_json create_invocation(const nlohmann::ordered_json& body);

// Start-up: a session left "generating" or "committing" by an ended process
// is marked failed (its running attempt failed "interrupted"), and so is a
// commit left "running", so the call can be retried and the commit claimed
// again.
// Returns how many were recovered; failures are logged.
std::size_t fail_interrupted_invocation_sessions();

}  // namespace vellumor::interfaces
