/*
 * Builds the exceptions for failed model requests and the messages they carry. Status errors keep
 * the whole body, while their message quotes only its head or the service's own words. A rate
 * limit's wait is written into the message in whole seconds, and rate_limit_wait_in reads it back
 * from such text, so the two wordings must change together.
 */
#include "infrastructure/llm/http/http_errors.h"

#include <curl/curl.h>

#include <cmath>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "common/text/code_points.h"
#include "infrastructure/llm/http/retry_advice.h"

namespace vellumor::llm {

namespace {

// Error bodies can be whole HTML pages; the head says what went wrong.
constexpr std::size_t kBodyChars = 500;

std::string status_message(long status, const std::string& body) {
  return "HTTP " + std::to_string(status) + ": " + text::head(body, kBodyChars);
}

std::string vendor_quote(const std::string& body) {
  const std::string said = vendor_error_message(body);
  return said.empty() ? "" : fmt::format("。服务的原话：{}", said);
}

long long rate_limit_whole_seconds(double seconds) {
  // Rounds up so the wait told is never shorter than the one asked: 1.2 becomes 2.
  return static_cast<long long>(std::ceil(seconds));
}

std::string rate_limited_message(long status, const std::string& body, std::optional<double> asked,
                                 double longest) {
  const char* what = status == 429 ? "请求过于频繁" : "服务过载或暂时不可用";
  std::string wait;
  // With a limit of 30, a wait of 45 takes this branch; exactly 30 does not, matching the
  // comparison in the client's retry policy.
  if (asked && *asked > longest) {
    wait = fmt::format("，服务要求等待 {} 秒，超过了单次调用自动等待的上限（{} 秒）",
                       rate_limit_whole_seconds(*asked), rate_limit_whole_seconds(longest));
  } else if (asked) {
    wait = fmt::format("，重试后仍被拒绝（服务要求等待 {} 秒）", rate_limit_whole_seconds(*asked));
  } else {
    wait = "，重试后仍被拒绝";
  }
  return fmt::format("{}（HTTP {}：{}）{}。请稍后重试{}", kRateLimitedHead, status, what, wait,
                     vendor_quote(body));
}

std::string quota_message(long status, const std::string& body) {
  return fmt::format(
      "{}（HTTP "
      "{}），等待不会恢复：请到服务商处充值或提高消费上限，或在「模型设置」中换用其他密钥或模型{}",
      kQuotaExhaustedHead, status, vendor_quote(body));
}

}  // namespace

// The base is initialised before body_, so the message is built before the body is moved away.
HttpStatusError::HttpStatusError(long status, std::string body)
    : std::runtime_error(status_message(status, body)), status_(status), body_(std::move(body)) {}

HttpStatusError::HttpStatusError(long status, std::string body, const std::string& message)
    : std::runtime_error(message), status_(status), body_(std::move(body)) {}

// The body is copied to the base, not moved, because the message argument reads it in the same
// call and argument order is unspecified.
RateLimitedError::RateLimitedError(long status, std::string body,
                                   std::optional<double> asked_wait_seconds,
                                   double longest_wait_seconds)
    : HttpStatusError(status, body,
                      rate_limited_message(status, body, asked_wait_seconds, longest_wait_seconds)),
      asked_wait_seconds_(asked_wait_seconds) {}

QuotaExhaustedError::QuotaExhaustedError(long status, std::string body)
    : HttpStatusError(status, body, quota_message(status, body)) {}

std::optional<double> rate_limit_wait_in(std::string_view text) {
  // Matches both wordings that name a wait, and takes the first whole number found; the rounded
  // value comes back, so 1.2 asked is read as 2.
  static const std::regex kWait("服务要求等待 ([0-9]+) 秒");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, kWait)) return std::nullopt;
  return std::stod(match[1].str());
}

HttpTransportError::HttpTransportError(int curl_code, const std::string& message)
    : std::runtime_error(message), curl_code_(curl_code) {}

bool HttpTransportError::timed_out() const { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

RequestCancelled::RequestCancelled() : std::runtime_error(kRequestCancelledMessage) {}

}  // namespace vellumor::llm
