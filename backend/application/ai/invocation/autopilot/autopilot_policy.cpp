/*
 * Decides whether an autopilot model call stops for the author, and renders a session's state as
 * members of the book's live record. The policy choice is a chain of early returns, so the order
 * of its tests is the rule. The two member builders use the same eight keys: one describes a
 * current session, the other overwrites that description once the session has been consumed.
 */
#include "application/ai/invocation/autopilot/autopilot_policy.h"

#include <algorithm>
#include <cctype>

namespace vellumor::application::invocation {
namespace {

using domain::InvocationPolicy;
using domain::InvocationSessionStatus;

// Strings, booleans and other JSON values are reduced to text so that one comparison serves them:
// true and "Yes" force a pause, and the number 1 does too because it dumps as "1", while 1.0 dumps
// as "1.0" and does not.
bool forces_interactive(const nlohmann::ordered_json& context) {
  if (!context.is_object()) return false;
  const auto found = context.find("force_interactive");
  if (found == context.end() || found->is_null()) return false;
  std::string text;
  if (found->is_string()) {
    text = found->get<std::string>();
  } else if (found->is_boolean()) {
    text = found->get<bool>() ? "true" : "false";
  } else {
    text = found->dump();
  }
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // non-ASCII text can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text == "1" || text == "yes" || text == "true";
}

bool needs_author(InvocationSessionStatus status) {
  switch (status) {
    case InvocationSessionStatus::kAwaitingPreCallReview:
    case InvocationSessionStatus::kAwaitingAcceptance:
    case InvocationSessionStatus::kAwaitingCommit:
    case InvocationSessionStatus::kBlocked:
    case InvocationSessionStatus::kFailed:
    case InvocationSessionStatus::kCancelled:
      return true;
    default:
      return false;
  }
}

}  // namespace

InvocationPolicy resolve_autopilot_policy(const std::string& operation, const std::string&,
                                          const std::optional<AutopilotPolicyNovel>& novel,
                                          const std::optional<InvocationPolicy>& policy_hint,
                                          const nlohmann::ordered_json& context) {
  if (policy_hint) return *policy_hint;
  // Tested before auto-approve, so a forced pause also holds for a book that otherwise runs
  // without asking.
  if (forces_interactive(context)) return InvocationPolicy::kAutopilotPause;
  if (novel && novel->auto_approve_mode) return InvocationPolicy::kDirect;
  if (operation == "autopilot.chapter.audit") return InvocationPolicy::kReviewAfterCall;
  if (operation == "autopilot.chapter.aftermath") return InvocationPolicy::kDirect;
  return InvocationPolicy::kAutopilotPause;
}

nlohmann::ordered_json autopilot_session_members(const domain::InvocationSession& session) {
  const bool completed = session.status == InvocationSessionStatus::kCompleted;
  const bool author = !completed && needs_author(session.status);
  const bool retry = session.status == InvocationSessionStatus::kFailed ||
                     session.status == InvocationSessionStatus::kCancelled;
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  members["active_invocation_session_id"] = session.id;
  members["active_invocation_operation"] = session.operation;
  members["active_invocation_node_key"] = session.node_key;
  members["active_invocation_status"] = domain::to_text(session.status);
  members["active_invocation_policy"] = domain::to_text(session.policy);
  members["has_active_invocation"] = !completed;
  members["requires_ai_review"] = author;
  // Retry is tested before author because failed and cancelled sessions satisfy both, and would
  // otherwise be shown as awaiting review.
  members["autopilot_pause_reason"] = completed ? ""
                                      : retry   ? "ai_invocation_retry_required"
                                      : author  ? "awaiting_ai_review"
                                                : "";
  return members;
}

// Must name the same keys as autopilot_session_members: the result is merged into the live record,
// and a key left out would keep the old session's value.
nlohmann::ordered_json cleared_autopilot_invocation_members() {
  return nlohmann::ordered_json{
      {"active_invocation_session_id", ""}, {"active_invocation_operation", ""},
      {"active_invocation_node_key", ""},   {"active_invocation_status", "completed"},
      {"active_invocation_policy", ""},     {"has_active_invocation", false},
      {"requires_ai_review", false},        {"autopilot_pause_reason", ""}};
}

}  // namespace vellumor::application::invocation
