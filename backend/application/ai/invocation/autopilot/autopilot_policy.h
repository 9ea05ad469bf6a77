#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_enums.h"
#include "domain/invocation/invocation_records.h"

// How the autopilot decides, per model call, whether the book pauses for the
// author, and how the state of its latest session shows in the book's live
// record. Pure functions.
namespace vellumor::application::invocation {

// What the policy choice reads of a book: only whether it runs in
// auto-approve mode (a caller without a book passes just that).
struct AutopilotPolicyNovel {
  bool auto_approve_mode = false;
};

// First match wins: an explicit hint; the context's `force_interactive` read
// as lower-case text "1", "yes" or "true" → AUTOPILOT_PAUSE; an auto-approve
// book → DIRECT; the chapter audit → REVIEW_AFTER_CALL; the after-chapter
// extraction → DIRECT; otherwise AUTOPILOT_PAUSE. The node key takes no part.
domain::InvocationPolicy resolve_autopilot_policy(
    const std::string& operation, const std::string& node_key,
    const std::optional<AutopilotPolicyNovel>& novel,
    const std::optional<domain::InvocationPolicy>& policy_hint = std::nullopt,
    const nlohmann::ordered_json& context = nlohmann::ordered_json::object());

// The eight members of the live record for the session: its id, operation,
// node key, status and policy; `has_active_invocation` while not completed;
// `requires_ai_review` while a human must act in the AI request panel;
// `autopilot_pause_reason` "ai_invocation_retry_required" (failed,
// cancelled), "awaiting_ai_review" (other statuses needing the author) or "".
nlohmann::ordered_json autopilot_session_members(const domain::InvocationSession& session);

// The members a continuation or a stage writes when it consumed the session:
// identity texts empty, status "completed", no active invocation.
nlohmann::ordered_json cleared_autopilot_invocation_members();

}  // namespace vellumor::application::invocation
