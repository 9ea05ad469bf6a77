#include "interfaces/api/ai_invocations/autopilot_publication.h"

#include <exception>

#include "application/ai/invocation/invocation_services.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/shared_state/autopilot_session_publisher.h"

namespace vellumor::interfaces::ai_invocations {
namespace {

using domain::InvocationSessionStatus;

bool requires_review(InvocationSessionStatus status) {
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

std::string pause_reason(InvocationSessionStatus status) {
  if (status == InvocationSessionStatus::kFailed || status == InvocationSessionStatus::kCancelled) {
    return "ai_invocation_retry_required";
  }
  return requires_review(status) ? "awaiting_ai_review" : "";
}

}  // namespace

std::string autopilot_session_novel_id(const domain::InvocationSession& session) {
  if (session.operation.rfind("autopilot.", 0) != 0) return {};
  return application::invocation::session_novel_id(session);
}

nlohmann::ordered_json autopilot_session_members(const domain::InvocationSession& session) {
  const bool completed = session.status == InvocationSessionStatus::kCompleted;
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  members["active_invocation_session_id"] = session.id;
  members["active_invocation_operation"] = session.operation;
  members["active_invocation_node_key"] = session.node_key;
  members["active_invocation_status"] = domain::to_text(session.status);
  members["active_invocation_policy"] = domain::to_text(session.policy);
  members["has_active_invocation"] = !completed;
  members["requires_ai_review"] = !completed && requires_review(session.status);
  members["autopilot_pause_reason"] = completed ? "" : pause_reason(session.status);
  return members;
}

void publish_autopilot_session_state(const domain::InvocationSession& session) {
  const std::string novel_id = autopilot_session_novel_id(session);
  if (novel_id.empty()) return;
  runtime::AutopilotSessionPublisher().publish(novel_id, autopilot_session_members(session));
}

}  // namespace vellumor::interfaces::ai_invocations
