/*
 * Creates sessions, runs model calls as attempts and turns attempts into decisions, moving the
 * session's status at each of these steps. A session gets its prompt attached, an attempt then
 * runs the snapshot it is handed under a trace derived from the session, and a succeeded attempt
 * can be accepted, while rejection takes an attempt of any status. Session and attempt are linked
 * by id alone, which the decision steps check first. Results live in the objects passed in or
 * returned, so a caller that drops them loses the outcome.
 */
#include "application/ai/invocation/invocation_services.h"

#include <stdexcept>

#include "application/ai/ai_call_stages.h"
#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/llm/trace/trace_context.h"

namespace vellumor::application::invocation {
namespace {

using domain::InvocationAttemptStatus;
using domain::InvocationSessionStatus;

// Gives later code an object to look keys up in: null, arrays and scalars become {}. The `= {}`
// defaults of the JSON parameters arrive as null, so they need this too.
domain::JsonMap object_or_empty(const domain::JsonMap& value) {
  return value.is_object() ? value : domain::JsonMap::object();
}

// Runs before a decision is built or the status moves, so a mismatch leaves the session as it was.
void check_owner(const domain::InvocationSession& session,
                 const domain::InvocationAttempt& attempt) {
  if (attempt.session_id != session.id)
    throw vellumor::text::InvalidArgument(kAttemptNotOfSessionMessage);
}

bool is_blank(const std::string& text) { return text::strip(text).empty(); }

// Attempt and session fail together, so the two statuses cannot disagree after an error. The
// reason is kept on the attempt; the session gets the status alone.
void mark_failed(domain::InvocationSession& session, domain::InvocationAttempt& attempt,
                 std::string error) {
  attempt.status = InvocationAttemptStatus::kFailed;
  attempt.error = std::move(error);
  session.status = InvocationSessionStatus::kFailed;
}

using domain::session_member;

}  // namespace

std::string session_novel_id(const domain::InvocationSession& session) {
  return session_member(session, "novel_id");
}

std::shared_ptr<llm::TraceContext> session_trace(
    const domain::InvocationSession& session) noexcept {
  try {
    const std::string novel_id = session_novel_id(session);
    const std::string stage = session_member(session, "stage");
    // An empty stage skips the label lookup and keeps an empty label.
    const std::string stage_label =
        stage.empty() ? std::string() : ::vellumor::ai::get_stage_label(stage);
    // A trace already current on the thread is filled in and returned, not replaced, so a call
    // made inside a larger operation stays in that operation's trace. A new one is created just
    // when there is none.
    llm::TracePtr trace = llm::get_current_trace();
    if (!trace) {
      llm::TraceContext::Options options;
      options.novel_id = novel_id;
      // A new trace needs some name, hence the fallback "ai_call"; the existing trace further down
      // is left unnamed by an empty operation instead.
      options.operation = session.operation.empty() ? "ai_call" : session.operation;
      options.stage = stage;
      options.stage_label = stage_label;
      options.metadata =
          nlohmann::ordered_json{{"entry", "AIInvocation.attempt"}, {"session_id", session.id}};
      return llm::TraceContext::create(std::move(options));
    }
    trace->fill_novel_id(novel_id);
    if (!session.operation.empty()) trace->name_operation(session.operation);
    if (!stage.empty()) trace->fill_stage(stage, stage_label);
    return trace;
  } catch (...) {
    // Tracing never stops a call: the call then runs under the thread's trace.
    return llm::get_current_trace();
  }
}

domain::InvocationSession InvocationSessionService::create(
    const std::string& operation, const std::string& node_key, domain::InvocationPolicy policy,
    const domain::JsonMap& context, const std::optional<domain::ContinuationRef>& continuation,
    const domain::JsonMap& metadata) const {
  domain::InvocationSession session;
  session.id = ids::uuid4();
  session.operation = operation;
  session.node_key = node_key;
  session.policy = policy;
  session.context = object_or_empty(context);
  session.continuation = continuation;
  session.metadata = object_or_empty(metadata);
  return session;
}

void InvocationSessionService::update_status(domain::InvocationSession& session,
                                             domain::InvocationSessionStatus status) const {
  session.status = status;
}

void InvocationSessionService::attach_prompt(domain::InvocationSession& session,
                                             domain::PromptSnapshot snapshot,
                                             domain::VariablePlan plan) const {
  // Snapshot and plan are set together with the status, so a session in kPromptCompiled through
  // this method has both. Calling it again replaces both.
  session.prompt_snapshot = std::move(snapshot);
  session.variable_plan = std::move(plan);
  session.status = InvocationSessionStatus::kPromptCompiled;
}

// Compares whole names, not prefixes: "chapter.generate.prose" matches because it is listed, while
// "chapter.generate.x" would not. A new prose operation has to be added here to get the
// continuation setting.
bool writes_prose(std::string_view operation) {
  return operation == "chapter.generate" || operation == "chapter.generate.prose" ||
         operation == "autopilot.prose.from_script" || operation == "autopilot.chapter.prose";
}

namespace {

// The call's settings for the session's operation.
domain::GenerationConfig call_settings(const domain::InvocationSession& session,
                                       const std::optional<domain::GenerationConfig>& config) {
  // Works on a copy, so the caller's config is not changed; without one, the defaults of
  // GenerationConfig apply.
  domain::GenerationConfig settings = config.value_or(domain::GenerationConfig());
  // The flag is switched on but never off: for other operations a value set by the caller's config
  // stands.
  if (writes_prose(session.operation)) settings.continue_cut_prose = true;
  return settings;
}

}  // namespace

AttemptService::AttemptService(domain::LLMService& llm) : llm_(llm) {}

domain::InvocationAttempt AttemptService::start(domain::InvocationSession& session,
                                                const domain::PromptSnapshot& snapshot) const {
  domain::InvocationAttempt attempt{.id = ids::uuid4(),
                                    .session_id = session.id,
                                    .status = InvocationAttemptStatus::kRunning,
                                    .prompt_snapshot = snapshot,
                                    .content = "",
                                    .token_usage = std::nullopt,
                                    .error = ""};
  // The id is listed before the model is called, so failed and stopped attempts also appear in the
  // session's list, in the order they were started.
  session.attempts.push_back(attempt.id);
  session.status = InvocationSessionStatus::kGenerating;
  return attempt;
}

domain::InvocationAttempt AttemptService::generate(
    domain::InvocationSession& session, const domain::PromptSnapshot& snapshot,
    const std::optional<domain::GenerationConfig>& config,
    domain::InvocationAttempt* failed_attempt) {
  domain::InvocationAttempt attempt = start(session, snapshot);
  // The scope must be a named local: it keeps the trace current until the method returns, whereas
  // an unnamed temporary would end before the model call.
  const llm::TraceScope trace(session_trace(session));
  try {
    auto result = llm_.generate(snapshot.prompt, call_settings(session, config));
    // Thrown inside the try block on purpose, so a blank answer takes the same path as a model
    // error. The check comes before the assignments, which leaves content and token usage of the
    // failed attempt unset.
    if (is_blank(result.content)) throw vellumor::text::RuntimeError(kEmptyContentMessage);
    attempt.content = std::move(result.content);
    attempt.token_usage = result.token_usage;
    attempt.status = InvocationAttemptStatus::kSucceeded;
  } catch (const std::exception& error) {
    mark_failed(session, attempt, error.what());
    // Copied after mark_failed so that the copy carries the failed status and the error text; the
    // throw that follows means the local attempt never reaches the caller.
    if (failed_attempt) *failed_attempt = attempt;
    throw;
  }
  return attempt;
}

domain::InvocationAttempt AttemptService::generate_streaming(
    domain::InvocationSession& session, const domain::PromptSnapshot& snapshot,
    const std::optional<domain::GenerationConfig>& config, const ChunkCallback& on_chunk,
    const std::function<void(const domain::InvocationAttempt&)>& on_attempt_update,
    domain::InvocationAttempt* failed_attempt) {
  domain::InvocationAttempt attempt = start(session, snapshot);
  const llm::TraceScope trace(session_trace(session));
  // Tells a stop by the callback from a stream that ended by itself, since both come back from
  // stream_generate without an exception.
  bool stopped = false;
  try {
    llm_.stream_generate(snapshot.prompt, call_settings(session, config),
                         [&](std::string_view chunk) {
                           // Empty pieces keep the stream going but reach neither callback, so a
                           // caller is not asked to save unchanged text.
                           if (chunk.empty()) return true;
                           // The text grows before either callback runs. After "ab" and then "cd",
                           // on_chunk receives "cd" with "abcd", and on_attempt_update has already
                           // seen "abcd". A piece that triggers the stop is therefore part of the
                           // attempt's content.
                           attempt.content.append(chunk);
                           if (on_attempt_update) on_attempt_update(attempt);
                           if (on_chunk && !on_chunk(chunk, attempt.content)) {
                             stopped = true;
                             return false;
                           }
                           return true;
                         });
  } catch (const std::exception& error) {
    mark_failed(session, attempt, error.what());
    // Unlike in the plain call, the copy holds the text received before the error, so a caller can
    // keep the partial answer.
    if (failed_attempt) *failed_attempt = attempt;
    throw;
  }
  // The stop is tested before the blank check: stopping on a first piece of mere spaces counts as
  // cancelled, not as an empty answer. mark_failed is not used because it would set the session to
  // kFailed.
  if (stopped) {
    attempt.status = InvocationAttemptStatus::kFailed;
    attempt.error = kStreamingStoppedMessage;
    session.status = InvocationSessionStatus::kCancelled;
  } else if (is_blank(attempt.content)) {
    mark_failed(session, attempt, kEmptyContentMessage);
  } else {
    // The session stays in kGenerating after a success; moving it on is left to the caller.
    attempt.status = InvocationAttemptStatus::kSucceeded;
  }
  return attempt;
}

domain::AdoptionDecision AdoptionService::accept(
    domain::InvocationSession& session, const domain::InvocationAttempt& attempt,
    const std::string& accepted_by, bool commit_prompt_version, bool commit_variable_outputs,
    bool commit_variable_bindings, const domain::JsonMap& metadata) const {
  check_owner(session, attempt);
  // A running attempt is refused as well as a failed one, so partial streamed text cannot be
  // adopted through this method.
  if (attempt.status != InvocationAttemptStatus::kSucceeded) {
    throw vellumor::text::InvalidArgument(kAttemptNotSucceededMessage);
  }
  // The decision takes its own copy of the text, so later changes to the attempt do not alter what
  // was accepted. The three commit flags are recorded here, not acted on.
  domain::AdoptionDecision decision{.id = ids::uuid4(),
                                    .session_id = session.id,
                                    .attempt_id = attempt.id,
                                    .decision = "accepted",
                                    .accept_content = true,
                                    .commit_prompt_version = commit_prompt_version,
                                    .commit_variable_outputs = commit_variable_outputs,
                                    .commit_variable_bindings = commit_variable_bindings,
                                    .accepted_content = attempt.content,
                                    .accepted_by = accepted_by,
                                    .metadata = object_or_empty(metadata)};
  session.status = InvocationSessionStatus::kAwaitingCommit;
  return decision;
}

domain::AdoptionDecision AdoptionService::reject(domain::InvocationSession& session,
                                                 const domain::InvocationAttempt& attempt,
                                                 const std::string& accepted_by) const {
  check_owner(session, attempt);
  domain::AdoptionDecision decision{.id = ids::uuid4(),
                                    .session_id = session.id,
                                    .attempt_id = attempt.id,
                                    .decision = "rejected",
                                    .accept_content = false,
                                    .accepted_content = "",
                                    .accepted_by = accepted_by};
  // Rejecting does not fail the session, and the attempt keeps its status and its place in the
  // session's list.
  session.status = InvocationSessionStatus::kAwaitingPreCallReview;
  return decision;
}

}  // namespace vellumor::application::invocation
