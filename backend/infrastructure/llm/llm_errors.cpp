/*
 * Builds the messages of the failed-answer errors and names a caught failure for a report. The
 * cut-off and refusal constructors turn their cause into a Chinese text before the base class is
 * built, so what() is complete from the start while the cause stays readable as a value.
 * describe_failure goes the other way, from the dynamic type of an exception to a kind name.
 */
#include "infrastructure/llm/llm_errors.h"

#include <utility>

#include "common/text/unicode.h"
#include "infrastructure/llm/http/http_errors.h"

namespace vellumor::llm {

StreamInterruptedError::StreamInterruptedError(const std::string& message, std::string partial_text)
    : std::runtime_error(message), partial_text_(std::move(partial_text)) {}

namespace {

const char* cut_off_text(AnswerCutOffError::Cause cause) {
  switch (cause) {
    case AnswerCutOffError::Cause::kLengthLimit:
      return kAnswerCutAtLimitText;
    case AnswerCutOffError::Cause::kPaused:
      return kAnswerPausedText;
    case AnswerCutOffError::Cause::kNoStopReason:
      return kAnswerNoStopReasonText;
    case AnswerCutOffError::Cause::kOverloaded:
      return kAnswerOverloadedText;
    case AnswerCutOffError::Cause::kStreamBroken:
      // Shares the return after the switch, so a value outside the enum gets this text too and no
      // path ends without one.
      break;
  }
  return kAnswerStreamBrokenText;
}

// The vendor's word as the message quotes it: a short token, never a text
// the model wrote.
std::string quoted_reason(const std::string& reason) {
  std::string kept;
  for (char c : reason) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    // Other characters are dropped, not replaced: "content filter!" is quoted as "contentfilter".
    // What is kept is plain ASCII, so the cap of 40 cannot split a character.
    if (plain) kept += c;
    if (kept.size() >= 40) break;
  }
  return kept.empty() ? "" : "（" + kept + "）";
}

// Each result begins with its opening constant unchanged, so a search for that opening finds it;
// the vendor's word comes after. kRefused with "refusal" starts "模型拒绝了这次请求（refusal），", followed by
// what became of the text.
std::string refused_text(AnswerRefusedError::Cause cause, const std::string& reason, bool partial) {
  const std::string kept =
      partial ? "已收到的部分没有当作完整结果，只作为草稿保留。" : "没有写出可用的内容。";
  switch (cause) {
    case AnswerRefusedError::Cause::kContentPolicy:
      return std::string(kContentPolicyStopOpening) + quoted_reason(reason) + "，" + kept +
             "同样的请求重试多半仍会被中止：请修改大纲、设定或提示中可能触发审查的内容，或换用其他"
             "模型";
    case AnswerRefusedError::Cause::kRefused:
      return std::string(kRefusedOpening) + quoted_reason(reason) + "，" + kept +
             "同样的请求重试多半仍会被拒绝：请修改大纲、设定或提示，或换用其他模型";
    case AnswerRefusedError::Cause::kPromptBlocked:
      return std::string(kPromptBlockedOpening) + "的提示" + quoted_reason(reason) +
             "，没有写出任何内容。请修改大纲、设定或提示中可能触发审查的内容，或换用其他模型";
    case AnswerRefusedError::Cause::kOtherStop:
      break;
  }
  return std::string(kOtherStopOpening) + quoted_reason(reason) + "，" + kept +
         "请重试，或换用其他模型";
}

}  // namespace

AnswerCutOffError::AnswerCutOffError(Cause cause, std::string partial_text)
    : StreamInterruptedError(cut_off_text(cause), std::move(partial_text)), cause_(cause) {}

// Bases are initialised before members, so vendor_reason is still whole when the message quotes it
// and is moved into its member only afterwards.
AnswerRefusedError::AnswerRefusedError(Cause cause, std::string vendor_reason,
                                       std::string partial_text)
    : StreamInterruptedError(refused_text(cause, vendor_reason, !text::is_blank(partial_text)),
                             std::move(partial_text)),
      cause_(cause),
      vendor_reason_(std::move(vendor_reason)) {}

EmptyAnswerError::EmptyAnswerError() : std::runtime_error(kEmptyAnswerText) {}

std::string describe_failure(const std::exception& error) {
  const char* kind = "Error";
  // The HTTP and endpoint errors derive from runtime_error, so the runtime_error test has to come
  // last or it would claim them. Subclasses take their parent's kind: a RateLimitedError is
  // reported as HTTPStatusError.
  if (dynamic_cast<const HttpStatusError*>(&error)) {
    kind = "HTTPStatusError";
  } else if (dynamic_cast<const HttpTransportError*>(&error)) {
    kind = "TransportError";
  } else if (dynamic_cast<const EndpointError*>(&error)) {
    kind = "EndpointError";
  } else if (dynamic_cast<const std::invalid_argument*>(&error)) {
    kind = "ValueError";
  } else if (dynamic_cast<const std::runtime_error*>(&error)) {
    kind = "RuntimeError";
  }
  std::string message = text::strip(error.what());
  if (message.empty()) message = "(no message)";
  return std::string(kind) + ": " + message;
}

}  // namespace vellumor::llm
