// Resume and retry start an attempt and answer at once; the model call runs
// as a background task that streams into the attempt and, at its end,
// moves the session on only if nothing else has moved it meanwhile.

#include <chrono>
#include <memory>

#include "application/ai/invocation/invocation_services.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "application/ai/invocation/session_drafts.h"
#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/api/ai_invocations/ai_invocation_handlers.h"
#include "interfaces/api/ai_invocations/ai_invocation_routes.h"
#include "interfaces/api/ai_invocations/autopilot_prose_preview.h"
#include "interfaces/api/ai_invocations/autopilot_publication.h"
#include "interfaces/api/ai_invocations/session_locks.h"
#include "interfaces/container/app_container.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::ai_invocations {
namespace {

namespace invocation = application::invocation;
using domain::InvocationAttemptStatus;
using domain::InvocationSessionStatus;

// The growing text reaches the store at most this often.
constexpr auto kPartialSaveInterval = std::chrono::milliseconds(350);

auto& ai_invocation_run_log() {
  static auto logger = logging::get_logger("interfaces.ai_invocations");
  return logger;
}

bool retryable(InvocationSessionStatus status) {
  return status == InvocationSessionStatus::kAwaitingPreCallReview ||
         status == InvocationSessionStatus::kAwaitingAcceptance ||
         status == InvocationSessionStatus::kCancelled ||
         status == InvocationSessionStatus::kFailed;
}

// Records the end of an attempt. The session is reloaded under its lock and
// changed only while it still waits for this attempt: a reject, accept,
// retry or commit that came in meanwhile stands.
void finish_attempt(domain::InvocationAttempt attempt, const std::string& text,
                    const std::string& failure) {
  attempt.content = text;
  attempt.status =
      failure.empty() ? InvocationAttemptStatus::kSucceeded : InvocationAttemptStatus::kFailed;
  attempt.error = failure;
  const auto guard = session_locks().lock(attempt.session_id);
  InvocationRepositories repositories;
  auto session = repositories.session.get(attempt.session_id);
  const bool current = session && session->status == InvocationSessionStatus::kGenerating &&
                       !session->attempts.empty() && session->attempts.back() == attempt.id;
  if (current) {
    session->status = failure.empty() ? InvocationSessionStatus::kAwaitingAcceptance
                                      : InvocationSessionStatus::kFailed;
  }
  {
    persistence::SqliteWritesBypass direct;
    repositories.attempt.save(attempt);
    if (current) repositories.session.save(*session);
  }
  if (current) {
    publish_autopilot_session_state(*session);
  } else {
    VLOG_INFO(ai_invocation_run_log(),
              "streaming invocation ended after its session moved on: session={} attempt={}",
              attempt.session_id, attempt.id);
  }
}

void run_streaming_invocation_attempt(const std::string& session_id, const std::string& attempt_id,
                                      const domain::GenerationConfig& config,
                                      const runtime::TaskPool& pool) {
  InvocationRepositories repositories;
  std::optional<domain::InvocationSession> session;
  std::optional<domain::InvocationAttempt> attempt;
  try {
    session = repositories.session.get(session_id);
    attempt = repositories.attempt.get(attempt_id);
  } catch (const std::exception& error) {
    VLOG_ERROR(ai_invocation_run_log(),
               "streaming invocation could not load its records: session={} attempt={} {}",
               session_id, attempt_id, vellumor::text::error_text(error));
  }
  if (!session || !attempt || !session->prompt_snapshot) {
    VLOG_WARN(ai_invocation_run_log(),
              "streaming invocation aborted: session={} attempt={} missing persisted state",
              session_id, attempt_id);
    return;
  }
  const std::shared_ptr<domain::LLMService> llm = get_container()->get_llm_service();
  const llm::TraceScope trace(invocation::session_trace(*session));
  AutopilotProsePreview preview(*session);
  std::string text;
  bool interrupted = false;
  bool saved_once = false;
  auto last_save = std::chrono::steady_clock::now();
  std::string failure;
  try {
    domain::GenerationConfig settings = config;
    settings.continue_cut_prose = invocation::writes_prose(session->operation);
    llm->stream_generate(session->prompt_snapshot->prompt, settings, [&](std::string_view piece) {
      if (pool.stopping()) {
        interrupted = true;
        return false;
      }
      if (piece.empty()) return true;
      text.append(piece);
      preview.offer(text);
      const auto now = std::chrono::steady_clock::now();
      if (!saved_once || now - last_save >= kPartialSaveInterval) {
        attempt->content = text;
        // A partial save only feeds the live preview: a failed one is
        // retried with the next piece, and nothing may unwind through the
        // provider's transfer callback.
        try {
          save_attempt(repositories, *attempt);
          saved_once = true;
          last_save = now;
        } catch (const std::exception& error) {
          VLOG_WARN(ai_invocation_run_log(), "partial attempt save failed: attempt={} {}",
                    attempt_id, vellumor::text::error_text(error));
        }
      }
      return true;
    });
    preview.finish();
    if (!interrupted && text::strip(text).empty()) failure = invocation::kEmptyContentMessage;
  } catch (const std::exception& error) {
    failure = vellumor::text::error_text(error);
  }
  if (interrupted) failure = kInterruptedAttemptError;
  if (!failure.empty()) {
    VLOG_ERROR(ai_invocation_run_log(), "streaming invocation failed: session={} attempt={}: {}",
               session_id, attempt_id, failure);
  }
  finish_attempt(std::move(*attempt), text, failure);
}

// Hands the attempt to the process's task pool with the request's trace, in
// its book's lane, so one book's many calls do not hold back another book's;
// a pool that is shutting down records the attempt as interrupted at once.
void schedule_attempt(const domain::InvocationAttempt& attempt,
                      const domain::GenerationConfig& config, const std::string& novel_id) {
  const std::shared_ptr<runtime::TaskPool> pool = get_container()->get_task_pool();
  const runtime::TaskPool* pool_ptr = pool.get();
  const bool queued =
      pool->submit(llm::with_current_trace([session_id = attempt.session_id,
                                            attempt_id = attempt.id, config, pool_ptr] {
                     run_streaming_invocation_attempt(session_id, attempt_id, config, *pool_ptr);
                   }),
                   novel_id);
  if (!queued) finish_attempt(attempt, "", kInterruptedAttemptError);
}

}  // namespace

namespace {

struct StartedAttempt {
  domain::InvocationAttempt attempt;
  domain::GenerationConfig config;
  std::string novel_id;  // the session's book: the attempt's lane in the task pool
};

// The part of resume and retry that runs under the session's lock: checks,
// refresh, and either the blocked session or the new running attempt.
std::optional<StartedAttempt> open_attempt(const std::string& session_id, const Json& body,
                                           bool retry, Json& answer) {
  const auto guard = session_locks().lock(session_id);
  InvocationRepositories repositories;
  domain::InvocationSession session = load_session_or_404(repositories, session_id);
  if (retry) {
    if (!session.prompt_snapshot) throw refused(400, kMissingPromptSnapshot);
    if (!retryable(session.status)) throw refused(400, kNotRetryable);
  } else {
    if (session.status != InvocationSessionStatus::kAwaitingPreCallReview) {
      throw refused(400, kNotWaitingForReview);
    }
    if (!session.prompt_snapshot) throw refused(400, kMissingPromptSnapshot);
  }
  const domain::GenerationConfig config = build_generation_config(body["config"]);
  invocation::LibraryPromptAssembler assembler(repositories.variable_hub);
  invocation::refresh_session_variables_from_hub(repositories.db, assembler, session,
                                                 /*rerender=*/true);

  if (session.variable_plan && !session.variable_plan->ok()) {
    session.status = InvocationSessionStatus::kBlocked;
    save_session(repositories, session);
    answer["session"] = session_payload(repositories, session);
    answer["next_action"] = "blocked";
    return std::nullopt;
  }
  domain::InvocationAttempt attempt{.id = ids::uuid4(),
                                    .session_id = session.id,
                                    .status = InvocationAttemptStatus::kRunning,
                                    .prompt_snapshot = *session.prompt_snapshot};
  session.attempts.push_back(attempt.id);
  session.status = InvocationSessionStatus::kGenerating;
  {
    persistence::SqliteWritesBypass direct;
    repositories.attempt.save(attempt);
    repositories.session.save(session);
  }
  publish_autopilot_session_state(session);
  answer["session"] = session_payload(repositories, session);
  answer["attempt"] = attempt_payload(attempt);
  answer["next_action"] = "generating";
  return StartedAttempt{std::move(attempt), config, invocation::session_novel_id(session)};
}

}  // namespace

Json start_attempt(const std::string& session_id, const Json& body, bool retry) {
  Json answer = Json::object();
  // Scheduled once the session's lock is released: the task (or, when the
  // pool refuses, the interrupted end) takes it again.
  if (auto started = open_attempt(session_id, body, retry, answer)) {
    schedule_attempt(started->attempt, started->config, started->novel_id);
  }
  return answer;
}

std::size_t fail_interrupted_sessions() {
  std::size_t recovered = 0;
  InvocationRepositories repositories;
  std::vector<std::string> interrupted;
  try {
    // A commit still "running" was cut short with its process: it can be
    // claimed again once it reads "failed", and its session is retried.
    persistence::SqliteWritesBypass direct;
    const auto commits = repositories.adoption.fail_running_commits(kInterruptedAttemptError);
    if (commits > 0)
      VLOG_WARN(ai_invocation_run_log(), "AI commits interrupted while running, marked failed: {}",
                commits);
  } catch (const std::exception& error) {
    VLOG_ERROR(ai_invocation_run_log(), "could not look for interrupted AI commits: {}",
               vellumor::text::error_text(error));
  }
  try {
    interrupted = repositories.session.list_ids_with_status(InvocationSessionStatus::kGenerating);
    for (auto& session_id :
         repositories.session.list_ids_with_status(InvocationSessionStatus::kCommitting)) {
      interrupted.push_back(std::move(session_id));
    }
  } catch (const std::exception& error) {
    // A store without the session table (a bare backend root) has nothing
    // to recover; the start must go on.
    VLOG_ERROR(ai_invocation_run_log(), "could not look for interrupted AI sessions: {}",
               vellumor::text::error_text(error));
    return 0;
  }
  for (const auto& session_id : interrupted) {
    try {
      auto session = repositories.session.get(session_id);
      if (!session) continue;
      const auto was = session->status;
      std::optional<domain::InvocationAttempt> attempt;
      if (was == InvocationSessionStatus::kGenerating && !session->attempts.empty()) {
        attempt = repositories.attempt.get(session->attempts.back());
      }
      if (attempt && (attempt->status == InvocationAttemptStatus::kRunning ||
                      attempt->status == InvocationAttemptStatus::kPending)) {
        attempt->status = InvocationAttemptStatus::kFailed;
        attempt->error = kInterruptedAttemptError;
      }
      session->status = InvocationSessionStatus::kFailed;
      {
        persistence::SqliteWritesBypass direct;
        if (attempt) repositories.attempt.save(*attempt);
        repositories.session.save(*session);
      }
      publish_autopilot_session_state(*session);
      ++recovered;
      VLOG_WARN(
          ai_invocation_run_log(), "AI session interrupted while {}, marked failed: session={}",
          was == InvocationSessionStatus::kGenerating ? "generating" : "committing", session_id);
    } catch (const std::exception& error) {
      VLOG_ERROR(ai_invocation_run_log(), "could not recover interrupted AI session {}: {}",
                 session_id, vellumor::text::error_text(error));
    }
  }
  return recovered;
}

}  // namespace vellumor::interfaces::ai_invocations
