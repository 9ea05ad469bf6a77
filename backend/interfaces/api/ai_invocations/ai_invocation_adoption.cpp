// Accept, reject and commit: the author's decision on an attempt and the
// commit that carries it out.

#include "application/ai/invocation/adoption_commit_service.h"
#include "application/ai/invocation/invocation_services.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "interfaces/api/ai_invocations/ai_invocation_handlers.h"
#include "interfaces/api/ai_invocations/autopilot_publication.h"
#include "interfaces/api/ai_invocations/session_locks.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::ai_invocations {
namespace {

namespace invocation = application::invocation;

auto& adoption_log() {
  static auto logger = logging::get_logger("interfaces.ai_invocations");
  return logger;
}

bool flag_member(const Json& body, const char* key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_boolean() && found->get<bool>();
}

domain::InvocationAttempt load_attempt_of_session(InvocationRepositories& repositories,
                                                  const domain::InvocationSession& session,
                                                  const Json& body) {
  auto attempt = repositories.attempt.get(text_member(body, "attempt_id"));
  if (!attempt || attempt->session_id != session.id) throw refused(404, kAttemptNotFound);
  return std::move(*attempt);
}

// A completed session's chapter may have been edited since: adopting or
// committing its old answer again would put that text back. A session being
// committed (by the other process) is left to that commit.
void refuse_settled_session(const domain::InvocationSession& session) {
  if (session.status == domain::InvocationSessionStatus::kCompleted)
    throw http::HttpError(409, kSessionAlreadyCommitted);
  if (session.status == domain::InvocationSessionStatus::kCommitting)
    throw http::HttpError(409, kSessionCommitting);
}

Json decision_answer(InvocationRepositories& repositories, const domain::InvocationSession& session,
                     const domain::AdoptionDecision& decision, const char* action) {
  {
    persistence::SqliteWritesBypass direct;
    repositories.adoption.save_decision(decision);
    repositories.session.save(session);
  }
  publish_autopilot_session_state(session);
  Json answer = Json::object();
  answer["session"] = session_payload(repositories, session);
  answer["decision"] = decision_payload(decision);
  answer["next_action"] = action;
  return answer;
}

}  // namespace

Json accept_attempt(const std::string& session_id, const Json& body) {
  const auto guard = session_locks().lock(session_id);
  InvocationRepositories repositories;
  domain::InvocationSession session = load_session_or_404(repositories, session_id);
  refuse_settled_session(session);
  const domain::InvocationAttempt attempt = load_attempt_of_session(repositories, session, body);
  domain::AdoptionDecision decision;
  try {
    const auto metadata = body.find("metadata");
    decision = invocation::AdoptionService().accept(
        session, attempt, text_member(body, "accepted_by", "user"),
        flag_member(body, "commit_prompt_version"), flag_member(body, "commit_variable_outputs"),
        flag_member(body, "commit_variable_bindings"),
        metadata != body.end() && metadata->is_object() ? domain::JsonMap(*metadata)
                                                        : domain::JsonMap::object());
  } catch (const std::invalid_argument& error) {
    // An attempt still running, or failed, cannot be adopted: a conflict
    // with the session's state, not a server failure.
    throw http::HttpError(409, vellumor::text::error_text(error));
  }
  return decision_answer(repositories, session, decision, "commit_required");
}

Json reject_attempt(const std::string& session_id, const Json& body) {
  const auto guard = session_locks().lock(session_id);
  InvocationRepositories repositories;
  domain::InvocationSession session = load_session_or_404(repositories, session_id);
  const domain::InvocationAttempt attempt = load_attempt_of_session(repositories, session, body);
  const domain::AdoptionDecision decision = invocation::AdoptionService().reject(
      session, attempt, text_member(body, "accepted_by", "user"));
  return decision_answer(repositories, session, decision, "cancelled");
}

Json create_commit(const std::string& session_id, const Json& body) {
  const auto guard = session_locks().lock(session_id);
  InvocationRepositories repositories;
  domain::InvocationSession session = load_session_or_404(repositories, session_id);
  const auto decision = repositories.adoption.get_decision(text_member(body, "decision_id"));
  if (!decision || decision->session_id != session.id) throw refused(404, kDecisionNotFound);
  refuse_settled_session(session);
  // The commit service claims one commit per decision and stores it with its
  // steps; a repeated request gets the stored commit without running a step,
  // unless that commit failed, which it runs again.
  invocation::AdoptionCommitService commits(
      {.db = &repositories.db, .hub = &repositories.variable_hub});
  domain::AdoptionCommit commit;
  try {
    commit = commits.commit(session, *decision);
  } catch (const std::exception& error) {
    if (session.status != domain::InvocationSessionStatus::kFailed) throw;
    // The failed commit is stored; the session must say so too, or it would
    // wait for a commit for ever instead of offering a retry. The error's
    // own text stays in the commit record and the log.
    VLOG_ERROR(adoption_log(), "adoption commit failed: session={} decision={}: {}", session.id,
               decision->id, vellumor::text::error_text(error));
    save_session(repositories, session);
    publish_autopilot_session_state(session);
    throw http::HttpError(500, kCommitFailed);
  }
  save_session(repositories, session);
  publish_autopilot_session_state(session);
  Json answer = Json::object();
  answer["session"] = session_payload(repositories, session);
  answer["commit"] = commit_payload(commit);
  answer["next_action"] = next_action(session.status);
  return answer;
}

}  // namespace vellumor::interfaces::ai_invocations
