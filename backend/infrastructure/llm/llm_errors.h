#pragma once

#include <stdexcept>
#include <string>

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
  enum class Cause { kLengthLimit, kStreamBroken };
  AnswerCutOffError(Cause cause, std::string partial_text);
  Cause cause() const { return cause_; }

 private:
  Cause cause_;
};

// The model answered with no text (or nothing but reasoning and template
// tokens). The message is the author's, in Chinese.
class EmptyAnswerError : public std::runtime_error {
 public:
  EmptyAnswerError();
};

inline constexpr const char* kAnswerCutAtLimitText =
    "模型的回答没写完就停止了（达到了输出长度上限），已收到的部分没有当作完整结果。请重试，或在「模型设置」中调大最大输出长度";
inline constexpr const char* kAnswerStreamBrokenText =
    "模型的回答在传输中途断开，已收到的部分没有当作完整结果。请检查网络后重试";
inline constexpr const char* kEmptyAnswerText = "模型返回了空内容，请重试或换用其他模型";

// The endpoint answered, but the answer is or reports a failure: an error
// event inside a stream, or a body that is not the JSON it should be.
class EndpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Kind: message" of a failure, the kind named by this system's error types
// (HTTPStatusError, TransportError, EndpointError, RuntimeError, ValueError).
std::string describe_failure(const std::exception& error);

}  // namespace vellumor::llm
