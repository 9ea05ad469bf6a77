/*
 * Sorts the failure of a model call into a kind, a stable code and a message for the author.
 * Classification first goes by exception type, looking through nested exceptions, and only then by
 * patterns in the error's text. Both routes end in the same small builders, so a given kind
 * carries the same code whichever route found it. The order of the tests matters in both, since
 * the first match decides. A separate walk over the same nesting fetches the provider's own words
 * from an HTTP error body.
 */
#include "application/ai/model_failure.h"

#include <exception>
#include <regex>

#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/http/retry_advice.h"
#include "infrastructure/llm/llm_errors.h"

namespace vellumor::application {

namespace {

constexpr const char* kKeyRefusedText =
    "模型服务拒绝了 API 密钥（HTTP {status}），请在「模型设置」中检查密钥是否正确、是否仍有效";
constexpr const char* kUnreachableText = "无法连接模型服务，请检查网络和「模型设置」中的服务地址";
constexpr const char* kTimedOutText = "模型服务响应超时，请稍后重试或换用响应更快的模型";
constexpr const char* kQuotaExhaustedText =
    "模型服务的额度已用完，等待不会恢复：请到服务商处充值或提高消费上限，或在「模型设置」中换用其他"
    "密钥或模型";
constexpr const char* kProviderErrorText =
    "模型服务返回错误（HTTP {status}），请稍后重试或检查「模型设置」";

// Replaces the first placeholder only; 8 is the length of "{status}". A text without the
// placeholder comes back unchanged.
std::string failure_text_with_status(std::string text, long status) {
  const auto at = text.find("{status}");
  if (at != std::string::npos) text.replace(at, 8, std::to_string(status));
  return text;
}

// Shared by the typed and the text route. 401 gives the key message and 504 the time-out message,
// while 500 or 404 falls through to the general provider error with its number filled in.
ModelFailure failure_of_provider_status(long status) {
  if (status == 401 || status == 403) {
    return {ModelFailureKind::kKeyRefused, "MODEL_KEY_REFUSED",
            failure_text_with_status(kKeyRefusedText, status)};
  }
  if (status == 408 || status == 504)
    return {ModelFailureKind::kTimedOut, "MODEL_TIMEOUT", kTimedOutText};
  return {ModelFailureKind::kProviderError, "MODEL_PROVIDER_ERROR",
          failure_text_with_status(kProviderErrorText, status)};
}

ModelFailure quota_failure(std::string message) {
  return {ModelFailureKind::kQuotaExhausted, "MODEL_QUOTA_EXHAUSTED", std::move(message)};
}

ModelFailure rate_limited_failure(std::string message) {
  return {ModelFailureKind::kRateLimited, "MODEL_RATE_LIMITED", std::move(message)};
}

// The author's message a wrapped text quotes, from its head to its end.
std::optional<std::string> quoted_from(std::string_view text, std::string_view head) {
  // Whatever a wrapper put before the head is dropped, so "wrapped: " + head + rest yields head +
  // rest.
  const auto at = text.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at));
}

ModelFailure unreachable_failure() {
  return {ModelFailureKind::kUnreachable, "MODEL_UNREACHABLE", kUnreachableText};
}
ModelFailure timed_out_failure() {
  return {ModelFailureKind::kTimedOut, "MODEL_TIMEOUT", kTimedOutText};
}

}  // namespace

// The base class is initialised before the member, so the message is copied into what() before the
// failure is moved from.
ModelFailureError::ModelFailureError(ModelFailure failure)
    : std::runtime_error(failure.message), failure_(std::move(failure)) {}

ModelFailure unusable_model_answer() {
  return {ModelFailureKind::kUnusableAnswer, "MODEL_ANSWER_UNUSABLE", kModelAnswerUnusable};
}

// Tests the outer error's own type first and unwraps a nested error only when no type matched. The
// recursion follows a chain of wrappers to any depth; its result is final, so an unrecognised
// inner error gives nullopt here.
std::optional<ModelFailure> model_failure_of(const std::exception& error) {
  if (const auto* worded = dynamic_cast<const ModelFailureError*>(&error)) return worded->failure();
  if (dynamic_cast<const llm::QuotaExhaustedError*>(&error)) return quota_failure(error.what());
  if (dynamic_cast<const llm::RateLimitedError*>(&error)) return rate_limited_failure(error.what());
  if (const auto* status = dynamic_cast<const llm::HttpStatusError*>(&error))
    return failure_of_provider_status(status->status());
  if (const auto* transport = dynamic_cast<const llm::HttpTransportError*>(&error)) {
    return transport->timed_out() ? timed_out_failure() : unreachable_failure();
  }
  if (const auto* refused = dynamic_cast<const llm::AnswerRefusedError*>(&error)) {
    using Cause = llm::AnswerRefusedError::Cause;
    // A cause other than the three tested gets the content filter code. The kind is the same for
    // all four, so only the code tells them apart.
    const char* code = refused->cause() == Cause::kRefused         ? "MODEL_ANSWER_REFUSED"
                       : refused->cause() == Cause::kPromptBlocked ? "MODEL_PROMPT_BLOCKED"
                       : refused->cause() == Cause::kOtherStop     ? "MODEL_ANSWER_STOPPED"
                                                                   : "MODEL_CONTENT_FILTERED";
    return ModelFailure{ModelFailureKind::kRefused, code, refused->what()};
  }
  if (const auto* cut = dynamic_cast<const llm::AnswerCutOffError*>(&error)) {
    return ModelFailure{ModelFailureKind::kCutOff, "MODEL_ANSWER_CUT_OFF", cut->what()};
  }
  if (dynamic_cast<const llm::EmptyAnswerError*>(&error)) {
    return ModelFailure{ModelFailureKind::kEmptyAnswer, "MODEL_ANSWER_EMPTY",
                        llm::kEmptyAnswerText};
  }
  // An error event inside a stream, a body that is not the provider's JSON,
  // or a stream that broke off: an answer came, but not one that can be used.
  if (dynamic_cast<const llm::EndpointError*>(&error) ||
      dynamic_cast<const llm::StreamInterruptedError*>(&error)) {
    return unusable_model_answer();
  }
  // A provider's own wording around the client's error keeps that error
  // nested inside it.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      nested && nested->nested_ptr()) {
    // The nested pointer was checked above because rethrow_nested() calls std::terminate when
    // nothing is stored. Rethrowing is how the inner error regains a type that the casts can test.
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      return model_failure_of(inner);
    } catch (...) {
      // A nested value that is no exception says nothing: the outer error is read below.
    }
  }
  return std::nullopt;
}

// The two known heads are tried before the patterns, because they introduce a complete message
// that can be shown as it stands. A status comes before the time-out words: "HTTP 503: upstream
// timeout" is a provider error, not a time-out.
std::optional<ModelFailure> model_failure_of_text(std::string_view text) {
  // Matches 4xx and 5xx only, as a separate word: "HTTP 401: denied" gives 401, while "HTTP 4010"
  // and "HTTP 200" give no match.
  static const std::regex kStatus(R"((?:^|[^0-9A-Za-z])HTTP ([45][0-9]{2})(?:[: ]|$))");
  static const std::regex kTimeout(R"(timed? ?out|timeout|超时)", std::regex::icase);
  static const std::regex kConnection(
      R"(could ?n[o']t (?:connect|resolve)|connection (?:refused|reset|closed)|failed to connect|ssl connect|无法连接)",
      std::regex::icase);
  if (auto quoted = quoted_from(text, llm::kQuotaExhaustedHead))
    return quota_failure(std::move(*quoted));
  if (auto quoted = quoted_from(text, llm::kRateLimitedHead))
    return rate_limited_failure(std::move(*quoted));
  // A vendor's quota code quoted raw (an error event inside a stream).
  if (text.find("insufficient_quota") != std::string_view::npos ||
      text.find("enforced_spend_limit_reached") != std::string_view::npos) {
    return quota_failure(kQuotaExhaustedText);
  }
  // The match object holds iterators into the searched string, so the text needs a named copy that
  // lives as long as the match.
  const std::string copy(text);
  std::smatch match;
  if (std::regex_search(copy, match, kStatus))
    return failure_of_provider_status(std::stol(match[1].str()));
  if (std::regex_search(copy, kTimeout)) return timed_out_failure();
  if (std::regex_search(copy, kConnection)) return unreachable_failure();
  return std::nullopt;
}

// Stops at the first HTTP status error found from the outside in, and reads the words from that
// error's body.
std::string vendor_words_of(const std::exception& error) {
  if (const auto* status = dynamic_cast<const llm::HttpStatusError*>(&error)) {
    return llm::vendor_error_message(status->body());
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      return vendor_words_of(inner);
    } catch (...) {
      // A nested value that is no exception says nothing: the outer error is read below.
    }
  }
  return "";
}

// The type is the firmer evidence, so the text is read only when it says nothing. That text is the
// outer error's what(), even if a nested error was looked at before.
std::optional<ModelFailure> classify_model_failure(const std::exception& error) {
  if (auto failure = model_failure_of(error)) return failure;
  return model_failure_of_text(error.what());
}

std::string model_failure_message(const std::exception& error, std::string_view fallback) {
  if (const auto failure = classify_model_failure(error)) return failure->message;
  return std::string(fallback);
}

}  // namespace vellumor::application
