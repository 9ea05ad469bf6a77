#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::domain {
class Novel;
}

namespace vellumor::engine::autopilot {

class DaemonHost;

// A step that failed after wording what went wrong in Chinese: the router
// counts it like any other error of a step and shows its text to the author.
class StageFailure : public std::runtime_error {
 public:
  explicit StageFailure(const std::string& what) : std::runtime_error(what) {}
};

// The author's reading of a failed step's error: the model's failure with the
// provider's status in Chinese ("模型服务无法连接（HTTP 503：服务暂不可用）"),
// else the step's own text. Never empty.
std::string describe_step_failure(std::string_view error_text);

// Seconds the worker waits before it retries a book after its
// `failure_count`-th failure in a row: twice the poll interval, doubled per
// failure, at most five minutes; never less than the wait the model service
// asked for (`asked_wait_seconds`, named in a rate limit's message).
double retry_backoff_seconds(int failure_count, double poll_interval,
                             std::optional<double> asked_wait_seconds = std::nullopt);

// Seconds still to wait before the book's next try, from its live record's
// `autopilot_retry_at`; nullopt when no wait is set or it has passed.
std::optional<double> retry_wait_left(const nlohmann::ordered_json& record, double now);

// Counts one failed step of a running book, in the one place that does:
// the count rises, the worker's breaker records the failure, and the live
// record carries the Chinese reason (`autopilot_last_error`), the failure
// history (`autopilot_error_history`, the last ten as `message`, `timestamp`
// in epoch seconds and `context` with stage and count) and, below three, the
// time of the automatic retry (`autopilot_retry_at`, epoch seconds). At three
// failures in a row, when the breaker is open, or at once when the model
// refused the step or its content policy stopped it (the same prompt would be
// refused again), or for a spent model quota, the book is suspended in "error". A failed AI session
// the step left in the record is cleared from
// the record (the session itself stays stored), so that the book shows the
// failure and not a review gate it cannot leave. Flushes the novel.
// REQUIRES: the book still reads "running" (the caller checked a stop).
void count_stage_failure(DaemonHost& host, domain::Novel& novel, const std::string& error_text);

// Live-record key naming the chapter the audit last sent back to be written
// again (null once a chapter passes): its rewrite is no success of the book
// until the audit accepts it, so the failures in a row go on counting and a
// model that keeps answering in another language suspends the book.
inline constexpr const char* kRejectedChapterKey = "autopilot_rejected_chapter";

// Live-record fields that end a failure's wait: a step that succeeded, or a
// retry the author asked for.
nlohmann::ordered_json cleared_retry_fields();

}  // namespace vellumor::engine::autopilot
