#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "domain/ports/token_usage.h"

// How a model's answer ended, read from the providers' own words: OpenAI
// Chat Completions `finish_reason` and `refusal`, Responses `status` /
// `incomplete_details` and refusal parts, Anthropic `stop_reason`, Gemini
// `finishReason` and `promptFeedback.blockReason`. An answer stopped at its
// token limit is cut off, however whole it looks; so is a stream that ended
// without the event that closes it. An answer stopped by a content policy, or
// refused, is neither whole nor continued.
namespace vellumor::llm {

// The stop reason a body or a stream event carries, as the provider wrote it
// ("stop", "length", "end_turn", "max_tokens", "STOP", "MAX_TOKENS",
// "max_output_tokens", "content_filter", "refusal", "SAFETY", …); nullopt when
// it carries none.
std::optional<std::string> stop_reason_of(const nlohmann::json& body_or_event);

enum class StopKind {
  kWhole,          // a normal end, or a reason this reader does not know
  kLength,         // the token limit or the context window
  kContentPolicy,  // the vendor's content filter
  kRefusal,        // the model refused
  kPaused,         // the service paused the turn
  kOther,          // the vendor stopped it for a reason it does not name (Gemini OTHER)
};
StopKind stop_kind(std::string_view reason);

// True for the reasons that mean "stopped at the token limit".
bool is_length_stop(std::string_view reason);

// Throws the failure of a reason that does not end a whole answer
// (AnswerCutOffError, AnswerRefusedError) with `content`; nothing otherwise.
void require_whole(std::string_view reason, const std::string& content);
// The same name, kept for the callers that read only plain answers.
inline void require_not_cut_off(const std::string& finish_reason, const std::string& content) {
  require_whole(finish_reason, content);
}

// What a whole answer's body says beside its text: the refusal of a Chat
// Completions message or of a Responses output part, or Gemini's blocked
// prompt. Throws AnswerRefusedError with `content` when the body carries one.
void require_not_refused(const nlohmann::json& body, const std::string& content);

// The token usage a body or a stream event reports, in any provider's shape
// (Chat Completions `usage`, Responses `response.usage`, Anthropic
// `message.usage` and `usage`, Gemini `usageMetadata`); nullopt when none.
// Anthropic's events report input and output apart: a count missing is -1.
struct ReportedUsage {
  std::int64_t input = -1;
  std::int64_t output = -1;
};
std::optional<ReportedUsage> usage_of(const nlohmann::json& body_or_event);

// The end of one streamed answer, fed with every event's JSON in order.
class StreamEnd {
 public:
  void see(const nlohmann::json& event);
  // The data line "[DONE]" of Chat Completions streams.
  void see_done_marker() { done_marker_ = true; }

  // Throws, with `delivered`: AnswerRefusedError when the stream carried a
  // refusal, a blocked prompt or a policy stop; AnswerCutOffError when the
  // answer stopped at its token limit, was paused, ended without closing, or
  // closed with "[DONE]" without ever naming its stop reason. Call only after
  // the stream ended by itself (not when the reader stopped it). A stream
  // without text is an empty answer unless named_failure() says why none came.
  void require_complete(const std::string& delivered) const;

  const std::string& reason() const { return reason_; }
  // True when the stream named a failure (a refusal, a blocked prompt, a
  // reason that ends no whole answer): require_complete throws for it even
  // when no text came.
  bool named_failure() const;
  // The usage the vendor reported in the stream, nullopt when it sent none.
  std::optional<domain::TokenUsage> usage() const;

 private:
  std::string reason_;
  std::string refusal_;       // refusal text the stream carried
  std::string block_reason_;  // Gemini's blocked prompt
  bool closed_ = false;
  bool done_marker_ = false;
  std::optional<ReportedUsage> usage_;
};

}  // namespace vellumor::llm
