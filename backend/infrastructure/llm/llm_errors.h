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
