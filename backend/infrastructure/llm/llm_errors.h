#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace vellumor::llm {

// A streamed answer broke off after some text had been delivered. The caller
// already received `partial_text` through its sink; the error keeps it so the
// caller can decide what to do with an incomplete answer.
class StreamInterruptedError : public std::runtime_error {
 public:
  StreamInterruptedError(const std::string& message, std::string partial_text);

  const std::string& partial_text() const { return partial_text_; }

 private:
  std::string partial_text_;
};

// An answer that did not end by itself: it stopped at the model's token limit,
// or its stream ended without the event that closes it. What arrived is kept
// (`partial_text`), never passed on as a whole answer. The message is the
// author's, in Chinese.
class AnswerCutOffError : public StreamInterruptedError {
 public:
  // kPaused: the service paused the turn (Anthropic "pause_turn"); kNoStopReason:
  // a Chat Completions stream closed with "[DONE]" but never said why it
  // stopped; kOverloaded: the service broke the stream off with an overload
  // or rate-limit error event after text had arrived.
  enum class Cause { kLengthLimit, kStreamBroken, kPaused, kNoStopReason, kOverloaded };
  AnswerCutOffError(Cause cause, std::string partial_text);
  Cause cause() const { return cause_; }

 private:
  Cause cause_;
};

// An answer the model would not give, or its vendor stopped on its content
// policy: a refusal (Chat Completions `refusal`, Responses refusal events,
// Anthropic "refusal", a short answer that reads as one), a safety stop
// (`content_filter`, Gemini SAFETY, RECITATION, BLOCKLIST, PROHIBITED_CONTENT,
// SPII), a blocked prompt (Gemini `promptFeedback.blockReason`), or another
// stop the vendor names (Gemini OTHER). Not continued, and the same prompt
// is refused again: only the author can change what it asks. What arrived is
// kept (`partial_text`) as a draft, never as a whole answer. `vendor_reason`
// is the vendor's own word ("content_filter", "SAFETY", "refusal"; "" for a
// refusal read from the text).
class AnswerRefusedError : public StreamInterruptedError {
 public:
  enum class Cause { kContentPolicy, kRefused, kPromptBlocked, kOtherStop };
  AnswerRefusedError(Cause cause, std::string vendor_reason, std::string partial_text);
  Cause cause() const { return cause_; }
  const std::string& vendor_reason() const { return vendor_reason_; }
  // A refusal or a policy stop, which asking again does not change
  // (kOtherStop is neither).
  bool same_prompt_refused_again() const { return cause_ != Cause::kOtherStop; }

 private:
  Cause cause_;
  std::string vendor_reason_;
};

// The model answered with no text (or nothing but reasoning and template
// tokens). The message is the author's, in Chinese.
class EmptyAnswerError : public std::runtime_error {
 public:
  EmptyAnswerError();
};

inline constexpr const char* kAnswerCutAtLimitText =
    "模型的回答没写完就停止了（达到了输出长度上限），已收到的部分没有当作完整结果。请重试，或在「模"
    "型设置」中调大最大输出长度";
inline constexpr const char* kAnswerStreamBrokenText =
    "模型的回答在传输中途断开，已收到的部分没有当作完整结果。请检查网络后重试";
inline constexpr const char* kAnswerPausedText =
    "模型服务暂停了这次回答（pause_turn），已收到的部分没有当作完整结果。请重试";
inline constexpr const char* kAnswerOverloadedText =
    "模型服务暂时过载，回答在中途被服务中断，已收到的部分没有当作完整结果。请稍等片刻后重试";
inline constexpr const char* kAnswerNoStopReasonText =
    "模型的回答结束时没有说明为何停止，无法确认已经写完，已收到的部分没有当作完整结果。请重试；若一"
    "直如此，请换用其他模型或服务地址";
// The openings of the refusal texts, which callers and the autopilot look for
// in a failure that lost its type.
inline constexpr const char* kContentPolicyStopOpening = "模型的内容安全策略中止了这段输出";
inline constexpr const char* kRefusedOpening = "模型拒绝了这次请求";
inline constexpr const char* kPromptBlockedOpening = "模型服务的内容安全策略拦截了这次请求";
inline constexpr const char* kOtherStopOpening = "模型服务中止了这段输出";
inline constexpr const char* kEmptyAnswerText = "模型返回了空内容，请重试或换用其他模型";

// The endpoint answered, but the answer is or reports a failure: an error
// event inside a stream, or a body that is not the JSON it should be.
class EndpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stream the service had opened broke off with an error event of its own
// that passes by itself (Anthropic `overloaded_error`, `rate_limit_error`):
// worth another try after a wait while no text has reached the caller. `vendor_type` is the event's
// error type, `body` the event's data.
class TransientStreamError : public EndpointError {
 public:
  TransientStreamError(std::string vendor_type, std::string body, const std::string& message)
      : EndpointError(message), vendor_type_(std::move(vendor_type)), body_(std::move(body)) {}
  const std::string& vendor_type() const { return vendor_type_; }
  const std::string& body() const { return body_; }

 private:
  std::string vendor_type_;
  std::string body_;
};

// "Kind: message" of a failure, the kind named by this system's error types
// (HTTPStatusError, TransportError, EndpointError, RuntimeError, ValueError).
std::string describe_failure(const std::exception& error);

}  // namespace vellumor::llm
