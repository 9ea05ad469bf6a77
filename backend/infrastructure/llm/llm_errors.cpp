#include "infrastructure/llm/llm_errors.h"

#include <utility>

#include "common/text/unicode.h"
#include "infrastructure/llm/http/http_errors.h"

namespace vellumor::llm {

StreamInterruptedError::StreamInterruptedError(const std::string& message, std::string partial_text)
    : std::runtime_error(message), partial_text_(std::move(partial_text)) {}

AnswerCutOffError::AnswerCutOffError(Cause cause, std::string partial_text)
    : StreamInterruptedError(cause == Cause::kLengthLimit ? kAnswerCutAtLimitText : kAnswerStreamBrokenText,
                             std::move(partial_text)),
      cause_(cause) {}

EmptyAnswerError::EmptyAnswerError() : std::runtime_error(kEmptyAnswerText) {}

std::string describe_failure(const std::exception& error) {
  const char* kind = "Error";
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
