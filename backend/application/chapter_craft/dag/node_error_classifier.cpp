/*
 * An exception is turned into retry advice by a chain of tests in which the first match returns.
 * Tests on the exception's type come first, then tests on words in its text, and what is left is
 * fatal. The order of the tests is therefore part of the result, and a new one has to be placed
 * with its overlaps in mind.
 */
#include "application/chapter_craft/dag/node_error_classifier.h"

#include <algorithm>
#include <cctype>

#include "common/text/error_kind.h"
#include "common/text/whole_message.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/persistence/database/sqlite_error.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

std::string lower_ascii(std::string text) {
  // The parameter is unsigned because std::tolower is undefined for negative values, which bytes
  // of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

ErrorClassification row(ErrorLevel level, RetryStrategy strategy, int retries, const char* impact,
                        std::string message = "") {
  ErrorClassification found;
  found.level = level;
  found.strategy = strategy;
  found.max_retries = retries;
  found.node_impact = impact;
  found.message = std::move(message);
  return found;
}

// Both arguments must already be in lower case, as the names are compared as written here. "Qdrant
// upsert failed" matches only once lowered.
bool is_vector_store_error(const std::string& message_lower, const std::string& kind_lower) {
  // The vector store names itself in its failures ("Qdrant <what> failed").
  for (const char* name : {"chromadb", "qdrant", "vector store", "faiss"}) {
    if (message_lower.find(name) != std::string::npos) return true;
  }
  return kind_lower.find("chroma") != std::string::npos ||
         kind_lower.find("qdrant") != std::string::npos ||
         kind_lower.find("vector") != std::string::npos;
}

}  // namespace

std::string to_text(ErrorLevel level) {
  switch (level) {
    case ErrorLevel::kIgnorable:
      return "ignorable";
    case ErrorLevel::kRetryable:
      return "retryable";
    case ErrorLevel::kDegradable:
      return "degradable";
    case ErrorLevel::kRecoverable:
      return "recoverable";
    case ErrorLevel::kFatal:
      return "fatal";
  }
  // Reached only for a value outside the enumerators; it falls back to the harshest level.
  return "fatal";
}

std::string to_text(RetryStrategy strategy) {
  switch (strategy) {
    case RetryStrategy::kNone:
      return "none";
    case RetryStrategy::kSingleRetry:
      return "single_retry";
    case RetryStrategy::kLinearBackoff:
      return "linear_backoff";
    case RetryStrategy::kExponentialBackoff:
      return "exponential_backoff";
    case RetryStrategy::kSkipWithDefault:
      return "skip_with_default";
    case RetryStrategy::kCheckpointRollback:
      return "checkpoint_rollback";
  }
  return "none";
}

ErrorClassification NodeErrorClassifier::classify(const std::exception& error,
                                                  const std::string& /*node_type*/) const {
  const std::string message = text::error_text(error);
  const std::string kind = text::error_kind(error);
  const std::string message_lower = lower_ascii(message);
  const auto* transport = dynamic_cast<const llm::HttpTransportError*>(&error);
  const auto* status = dynamic_cast<const llm::HttpStatusError*>(&error);
  // A spent quota comes back only when the author tops it up; the model
  // client already waited out a rate limit as long as one call may.
  if (dynamic_cast<const llm::QuotaExhaustedError*>(&error) != nullptr) {
    return row(ErrorLevel::kFatal, RetryStrategy::kNone, 0, "block", message);
  }
  // Timeouts are taken out before the general transport row, which would give them five retries
  // with linear backoff instead of three with exponential backoff.
  if ((transport && transport->timed_out()) || (status && status->status() == 429)) {
    return row(ErrorLevel::kRetryable, RetryStrategy::kExponentialBackoff, 3, "delay");
  }
  if (transport) return row(ErrorLevel::kRetryable, RetryStrategy::kLinearBackoff, 5, "delay");
  if (status && status->status() == 400) {
    return row(ErrorLevel::kFatal, RetryStrategy::kNone, 0, "block",
               "LLM 请求格式错误，请检查 Prompt 模板");
  }
  // A database error that is not operational falls through to the text tests and, if none matches,
  // ends as fatal.
  if (const auto* database = dynamic_cast<const persistence::SqliteError*>(&error);
      database && database->is_operational()) {
    // A lock held elsewhere can clear by itself, so waiting is enough; other operational errors
    // ask for a rollback.
    if (message.find("locked") != std::string::npos) {
      return row(ErrorLevel::kRetryable, RetryStrategy::kLinearBackoff, 10, "delay");
    }
    return row(ErrorLevel::kRecoverable, RetryStrategy::kCheckpointRollback, 0, "rollback");
  }
  // Stands before the timeout test, so "Qdrant request timeout" is degraded and not retried.
  if (is_vector_store_error(message_lower, lower_ascii(kind))) {
    auto degraded = row(ErrorLevel::kDegradable, RetryStrategy::kSkipWithDefault, 0, "degrade");
    degraded.default_value = domain::WorkflowJson{{"vector_stored", false}};
    return degraded;
  }
  if (message_lower.find("timeout") != std::string::npos) {
    return row(ErrorLevel::kRetryable, RetryStrategy::kSingleRetry, 1, "delay");
  }
  return row(ErrorLevel::kFatal, RetryStrategy::kNone, 0, "block",
             "未知错误: " + kind + ": " + message);
}

}  // namespace vellumor::application::chapter_craft::dag
