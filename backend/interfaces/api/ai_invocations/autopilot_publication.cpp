/*
 * Links the session routes to the novel's live record: the operation prefix and the novel id
 * decide whether a session is published, and the publisher then receives the members the
 * application layer builds for it.
 */
#include "interfaces/api/ai_invocations/autopilot_publication.h"

#include <exception>

#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/invocation_services.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/shared_state/autopilot_session_publisher.h"

namespace vellumor::interfaces::ai_invocations {

std::string autopilot_session_novel_id(const domain::InvocationSession& session) {
  // rfind from position 0 can match only at the start, so "autopilot.chapter.prose" passes and
  // "x.autopilot.y" does not.
  if (session.operation.rfind("autopilot.", 0) != 0) return {};
  return application::invocation::session_novel_id(session);
}

nlohmann::ordered_json autopilot_session_members(const domain::InvocationSession& session) {
  return application::invocation::autopilot_session_members(session);
}

void publish_autopilot_session_state(const domain::InvocationSession& session) {
  const std::string novel_id = autopilot_session_novel_id(session);
  if (novel_id.empty()) return;
  runtime::AutopilotSessionPublisher().publish(novel_id, autopilot_session_members(session));
}

}  // namespace vellumor::interfaces::ai_invocations
