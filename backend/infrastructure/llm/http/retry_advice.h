#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/llm/http/http_client.h"

// What a refused model request says about trying it again, read as each
// vendor documents it: the wait it asks for (`Retry-After` in seconds or as a
// date, OpenAI's `retry-after-ms`, Gemini's `google.rpc.RetryInfo`
// `retryDelay`), whether the refusal passes by itself (rate limits, overload,
// a failing gateway) and whether it is a spent quota or spend limit that no
// wait mends (OpenAI `insufficient_quota`, Anthropic
// `enforced_spend_limit_reached`, a per-day Gemini `RESOURCE_EXHAUSTED`
// quota). Stateless.
namespace vellumor::llm {

struct RetryAdvice {
  bool transient = false;                    // worth another try after a wait
  bool quota_spent = false;                  // a quota or spend limit: never retried
  std::optional<double> asked_wait_seconds;  // the wait the service asked for
};

// The advice of an answer with `status` outside 2xx, its headers and body.
RetryAdvice read_retry_advice(
    long status, const HttpHeaders& headers, std::string_view body,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Seconds asked by `retry-after-ms` (preferred: finer) or `Retry-After`
// (delta-seconds or an HTTP date, counted from `now`); nullopt when neither
// is there or readable. A date in the past asks for no wait.
std::optional<double> header_retry_wait(const HttpHeaders& headers,
                                        std::chrono::system_clock::time_point now);

// Seconds of a Gemini error body's RetryInfo `retryDelay` ("43s", "1.5s").
std::optional<double> retry_info_delay(std::string_view body);

// Whether the error body names a spent quota or spend limit.
bool names_spent_quota(std::string_view body);

// The statuses that pass by themselves: 408, 429, 500, 502, 503, 504, 529.
bool is_transient_status(long status);

// The vendor's own message in an error body ("error.message"), on one line
// and at most `max_chars` characters; "" when the body has none.
std::string vendor_error_message(std::string_view body, std::size_t max_chars = 160);

}  // namespace vellumor::llm
