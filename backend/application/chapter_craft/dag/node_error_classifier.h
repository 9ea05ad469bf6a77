#pragma once

#include <exception>
#include <optional>
#include <string>

#include "domain/workflow/node_meta.h"

// What an error raised while a node runs means for the run: its level, how
// to retry it and what it does to the node. Nothing retries on its own yet;
// the classification is advice for a caller that does.
namespace vellumor::application::chapter_craft::dag {

enum class ErrorLevel { kIgnorable, kRetryable, kDegradable, kRecoverable, kFatal };
enum class RetryStrategy {
  kNone,
  kSingleRetry,
  kLinearBackoff,
  kExponentialBackoff,
  kSkipWithDefault,
  kCheckpointRollback
};

// "ignorable", "retryable", "degradable", "recoverable", "fatal".
std::string to_text(ErrorLevel level);
// "none", "single_retry", "linear_backoff", "exponential_backoff",
// "skip_with_default", "checkpoint_rollback".
std::string to_text(RetryStrategy strategy);

struct ErrorClassification {
  ErrorLevel level = ErrorLevel::kFatal;
  RetryStrategy strategy = RetryStrategy::kNone;
  int max_retries = 0;
  std::string node_impact = "none";  // "delay", "block", "rollback", "degrade"
  std::string message;
  std::optional<domain::WorkflowJson> default_value;  // outputs when the node is skipped
};

class NodeErrorClassifier {
 public:
  // First matching row wins; `node_type` does not change the answer.
  ErrorClassification classify(const std::exception& error,
                               const std::string& node_type = "") const;
};

}  // namespace vellumor::application::chapter_craft::dag
