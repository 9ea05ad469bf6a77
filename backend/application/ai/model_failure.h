#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// What the author is told when a model call fails: one Chinese message per
// kind of failure, never the provider's body or a parser's text (those go to
// the log only). Every route and background job that calls a model words its
// failure through these functions. Stateless; safe from any thread.
namespace vellumor::application {

enum class ModelFailureKind {
  kKeyRefused,      // the provider answered 401 or 403
  kUnreachable,     // no answer: connection refused, DNS, TLS, a cut body
  kTimedOut,        // no answer in time
  kProviderError,   // the provider answered with another error status
  kUnusableAnswer,  // an answer arrived but is not in the expected form
  kCutOff,          // the answer stopped at the token limit or its stream broke off
  kEmptyAnswer,     // the model answered with no text
  kRefused,      // the model refused, or the vendor's content policy stopped or blocked the answer
  kRateLimited,  // the provider kept refusing for its rate limit, or asked for a longer wait than a
                 // call sits out
  kQuotaExhausted,  // the provider's quota or spend limit is spent: no wait mends it
};

struct ModelFailure {
  ModelFailureKind kind;
  std::string code;     // "MODEL_KEY_REFUSED", "MODEL_UNREACHABLE", ...
  std::string message;  // Chinese: what happened and what to do
};

inline constexpr const char* kModelAnswerUnusable = "模型返回的内容无法解析";

// A model failure already worded for the author; what() is the Chinese
// message. Thrown where the raw cause has been logged and only the kind
// should travel on.
class ModelFailureError : public std::runtime_error {
 public:
  explicit ModelFailureError(ModelFailure failure);
  const ModelFailure& failure() const { return failure_; }

 private:
  ModelFailure failure_;
};

// The failure of a model answer that arrived but could not be used (not JSON,
// cut off, the wrong shape).
ModelFailure unusable_model_answer();

// The failure an error thrown by a model call stands for, told by its type
// (the provider and transport errors of the model clients); nullopt for any
// other error.
std::optional<ModelFailure> model_failure_of(const std::exception& error);

// The same, told from a failure text that lost its type on the way (a
// wrapped or stored message): "HTTP 401: …", a transport or time-out text.
std::optional<ModelFailure> model_failure_of_text(std::string_view text);

// The provider's own words in the error body a failure carries (nested or
// not), on one line and short; "" when it carries none.
std::string vendor_words_of(const std::exception& error);

// model_failure_of, else model_failure_of_text of error.what().
std::optional<ModelFailure> classify_model_failure(const std::exception& error);

// The Chinese message of a failed model call: the classified message, else
// `fallback` (a caller's own Chinese text, which then must not quote the
// error's text).
std::string model_failure_message(const std::exception& error, std::string_view fallback);

}  // namespace vellumor::application
