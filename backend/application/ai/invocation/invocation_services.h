#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/invocation/invocation_records.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::llm {
class TraceContext;
}

// The three small services that create and move the objects of one reviewed
// call: sessions, attempts (model calls) and adoption decisions. They act on
// the objects they are given and keep no copies: storage is the truth, and the
// callers save after each step. None looks at a session's current status
// before acting; the author-facing checks belong to the session routes.
namespace vellumor::application::invocation {

// "attempt 不属于当前 invocation session"
inline constexpr char kAttemptNotOfSessionMessage[] = "attempt 不属于当前 invocation session";
// "只有成功的 attempt 可以被采纳"
inline constexpr char kAttemptNotSucceededMessage[] = "只有成功的 attempt 可以被采纳";
// The error of an attempt whose stream the caller stopped.
inline constexpr char kStreamingStoppedMessage[] = "streaming stopped";
// The error of an attempt whose answer holds no visible text: a blank answer
// must never be accepted, as it could replace a chapter with nothing.
inline constexpr char kEmptyContentMessage[] =
    "模型返回的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型";

// The AI trace a model call of `session` runs under, so its spans are filed
// under the book: the thread's current trace filled with the session's novel
// id and stage (its own parts win), else a new trace named after the
// session's operation. Novel id = the metadata's `novel_id`, else the
// context's; stage = the metadata's `stage`, else the context's, labelled
// from the stage table. Make it current (llm::TraceScope) around the call.
// Never throws; on an internal failure, the thread's current trace.
std::shared_ptr<llm::TraceContext> session_trace(const domain::InvocationSession& session) noexcept;

// The book `session` belongs to: the metadata's `novel_id`, else the
// context's, trimmed; "" for a session of no book.
std::string session_novel_id(const domain::InvocationSession& session);

class InvocationSessionService {
 public:
  // A new session: fresh UUID text id, status "requested", no snapshot, plan
  // or attempts.
  domain::InvocationSession create(
      const std::string& operation, const std::string& node_key, domain::InvocationPolicy policy,
      const domain::JsonMap& context = {},
      const std::optional<domain::ContinuationRef>& continuation = std::nullopt,
      const domain::JsonMap& metadata = {}) const;
  void update_status(domain::InvocationSession& session,
                     domain::InvocationSessionStatus status) const;
  // Sets both and the status "prompt_compiled".
  void attach_prompt(domain::InvocationSession& session, domain::PromptSnapshot snapshot,
                     domain::VariablePlan plan) const;
};

// Receives each non-empty piece and the whole text so far; returning false
// stops the stream (the piece already counts).
using ChunkCallback = std::function<bool(std::string_view chunk, const std::string& accumulated)>;

// True for the operations that write prose ("chapter.generate",
// "chapter.generate.prose", "autopilot.prose.from_script",
// "autopilot.chapter.prose"): their answer, stopped midway, is continued
// where it stopped before it counts as cut off. A structured answer never is.
bool writes_prose(std::string_view operation);

// Model calls of a session. Thread safety: one instance may serve several
// threads; it holds only the model service.
class AttemptService {
 public:
  // `llm` must outlive the service.
  explicit AttemptService(domain::LLMService& llm);

  // One plain call. The new attempt's id is appended to the session and the
  // session goes "generating" (the caller moves it on after a success). A
  // failed or blank answer marks the attempt and the session "failed" and
  // throws (a blank answer: std::runtime_error kEmptyContentMessage); the
  // failed attempt is then copied to `failed_attempt` when given, so the
  // caller can store it.
  domain::InvocationAttempt generate(
      domain::InvocationSession& session, const domain::PromptSnapshot& snapshot,
      const std::optional<domain::GenerationConfig>& config = std::nullopt,
      domain::InvocationAttempt* failed_attempt = nullptr);

  // One streamed call. `on_attempt_update` (optional) sees the attempt after
  // each piece, so a caller can save the growing text. Stopped by the
  // callback: attempt "failed" with kStreamingStoppedMessage, session
  // "cancelled", no error. A stream that ends with a blank text: attempt and
  // session "failed", no error (the attempt says why). A stream error: both
  // "failed", the error is thrown again (the failed attempt copied to
  // `failed_attempt` when given).
  domain::InvocationAttempt generate_streaming(
      domain::InvocationSession& session, const domain::PromptSnapshot& snapshot,
      const std::optional<domain::GenerationConfig>& config = std::nullopt,
      const ChunkCallback& on_chunk = {},
      const std::function<void(const domain::InvocationAttempt&)>& on_attempt_update = {},
      domain::InvocationAttempt* failed_attempt = nullptr);

 private:
  domain::InvocationAttempt start(domain::InvocationSession& session,
                                  const domain::PromptSnapshot& snapshot) const;

  domain::LLMService& llm_;
};

class AdoptionService {
 public:
  // An "accepted" decision holding the attempt's own text; session
  // "awaiting_commit". Throws std::invalid_argument kAttemptNotOfSessionMessage
  // or kAttemptNotSucceededMessage, changing nothing.
  domain::AdoptionDecision accept(domain::InvocationSession& session,
                                  const domain::InvocationAttempt& attempt,
                                  const std::string& accepted_by = "system",
                                  bool commit_prompt_version = false,
                                  bool commit_variable_outputs = false,
                                  bool commit_variable_bindings = false,
                                  const domain::JsonMap& metadata = {}) const;
  // A "rejected" decision; session "awaiting_pre_call_review". A failed
  // attempt may be rejected. Throws kAttemptNotOfSessionMessage.
  domain::AdoptionDecision reject(domain::InvocationSession& session,
                                  const domain::InvocationAttempt& attempt,
                                  const std::string& accepted_by = "system") const;
};

}  // namespace vellumor::application::invocation
