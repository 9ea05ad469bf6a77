// Reading a refused model request's advice as each vendor writes it.

#include "infrastructure/llm/http/retry_advice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_model_server/limits.h"
#include "infrastructure/llm/http/http_errors.h"

namespace vellumor::llm::retry_advice_test {
namespace {

namespace limits = fake_model::limits;
using std::chrono::system_clock;

// Turns the fake server's headers into the client's own type, so a reply can be judged directly,
// with no server or request in between.
HttpHeaders headers_of(const fake_model::Reply& reply) {
  HttpHeaders headers;
  for (const auto& [name, value] : reply.headers) headers.push_back({name, value});
  return headers;
}

TEST(RetryAdviceTest, TheAskedWaitIsReadFromEachVendorsHeaderOrBody) {
  // A fixed "now": the date form is counted from it.
  const auto now = system_clock::from_time_t(1767225600);  // Thu, 01 Jan 2026 00:00:00 GMT
  struct Row {
    const char* name;
    HttpHeaders headers;
    std::string body;
    // No value means no readable wait was named; 0.0 means a wait was named and is already over.
    std::optional<double> wait;
  };
  // Against the fixed time, 00:00:30 gives 30 seconds, while 23:59:00 on the day before lies 60
  // seconds back and is raised to 0. A negative number of seconds is not raised like that: it
  // counts as unreadable. Where two sources disagree, 1250 ms wins over 2 s, and a header's 2 s
  // over the body's 9 s.
  const Row rows[] = {
      {"Retry-After seconds", {{"Retry-After", "7"}}, "", 7.0},
      {"header names in any case", {{"RETRY-AFTER", " 3 "}}, "", 3.0},
      {"retry-after-ms is finer and wins",
       {{"Retry-After", "2"}, {"retry-after-ms", "1250"}},
       "",
       1.25},
      {"an HTTP date", {{"Retry-After", "Thu, 01 Jan 2026 00:00:30 GMT"}}, "", 30.0},
      {"a date in the past asks for nothing",
       {{"Retry-After", "Wed, 31 Dec 2025 23:59:00 GMT"}},
       "",
       0.0},
      {"unreadable", {{"Retry-After", "soon"}}, "", std::nullopt},
      {"negative", {{"Retry-After", "-5"}}, "", std::nullopt},
      {"Gemini RetryInfo",
       {},
       R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"43s"}]}})",
       43.0},
      {"Gemini RetryInfo with a fraction, wrapped in a list",
       {},
       R"([{"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"1.5s"}]}}])",
       1.5},
      {"a header beats the body",
       {{"Retry-After", "2"}},
       R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"9s"}]}})",
       2.0},
      {"nothing named", {}, R"({"error":{"message":"slow down"}})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Passing the time in keeps the date rows independent of the real clock. The expected waits
    // are all exact in binary, so the doubles can be compared with plain equality.
    EXPECT_EQ(read_retry_advice(429, row.headers, row.body, now).asked_wait_seconds, row.wait);
  }
}

TEST(RetryAdviceTest, SpentQuotasAreNeverTransientWhileRateLimitsOverloadAndGatewaysAre) {
  using limits::Format;
  // The two flags are not opposites. A spent quota sets only quota_spent, a rate limit only
  // transient, and a refused key neither, so one cannot be worked out from the other.
  struct Row {
    const char* name;
    fake_model::Reply reply;
    bool transient;
    bool quota_spent;
  };
  const Row rows[] = {
      {"OpenAI rate limit", limits::rate_limited(Format::kOpenAI, limits::Wait::kRetryAfter, 2),
       true, false},
      {"Anthropic rate limit", limits::rate_limited(Format::kAnthropic, limits::Wait::kNone, 0),
       true, false},
      {"Gemini per-minute limit",
       limits::rate_limited(Format::kGemini, limits::Wait::kRetryInfo, 3), true, false},
      {"Anthropic overloaded", limits::overloaded(1), true, false},
      {"OpenAI 500", limits::server_error(Format::kOpenAI, 500), true, false},
      {"Gemini 503", limits::server_error(Format::kGemini, 503), true, false},
      {"Anthropic 502", limits::server_error(Format::kAnthropic, 502), true, false},
      {"OpenAI insufficient_quota", limits::quota_spent(Format::kOpenAI), false, true},
      {"Anthropic spend limit", limits::quota_spent(Format::kAnthropic), false, true},
      {"Gemini per-day quota", limits::quota_spent(Format::kGemini), false, true},
      {"a refused key", fake_model::Reply::json({{"error", {{"message", "bad key"}}}}, 401), false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Status, headers and body all come from the same reply, because the status alone does not say
    // whether a quota is spent. The time is left out, since no wait is checked here.
    const RetryAdvice advice =
        read_retry_advice(row.reply.status, headers_of(row.reply), row.reply.body);
    EXPECT_EQ(advice.transient, row.transient);
    EXPECT_EQ(advice.quota_spent, row.quota_spent);
  }
}

// The messages are compared word for word because they are also read by code: rate_limit_wait_in
// takes the wait back out of the text. A change of wording here has to keep that reading intact.
TEST(RetryAdviceTest, TheAuthorsMessagesNameTheWaitAndTheVendorsWordsAndTheWaitReadsBack) {
  const fake_model::Reply refused =
      limits::rate_limited(limits::Format::kOpenAI, limits::Wait::kRetryAfter, 90);
  // The service asked for 90 seconds and a single call waits at most 30, so the text must name
  // both numbers, and only the first is the asked wait.
  const RateLimitedError too_long(429, refused.body, 90.0, 30.0);
  EXPECT_EQ(
      std::string(too_long.what()),
      "模型服务限流（HTTP 429：请求过于频繁），服务要求等待 90 "
      "秒，超过了单次调用自动等待的上限（30 秒）。"
      "请稍后重试。服务的原话：Rate limit reached for requests per min. Please try again shortly.");
  // The prefix stands for a caller that wrapped the message in its own; the wait is found even
  // when the text does not start with it.
  EXPECT_EQ(rate_limit_wait_in(std::string("Failed to generate text: ") + too_long.what()), 90.0);
  // No wait was asked here. The 30 is the limit and must not be read back as one.
  EXPECT_EQ(rate_limit_wait_in(RateLimitedError(529, "", std::nullopt, 30).what()), std::nullopt);

  // The whole JSON body goes in, but only the vendor's sentence comes out at the end of the
  // message.
  const QuotaExhaustedError spent(429, limits::quota_spent(limits::Format::kOpenAI).body);
  EXPECT_EQ(
      std::string(spent.what()),
      "模型服务的额度已用完（HTTP "
      "429），等待不会恢复：请到服务商处充值或提高消费上限，或在「模型设置」中换用其他密钥或模型。"
      "服务的原话：You exceeded your current quota, please check your plan and billing details.");
  EXPECT_EQ(spent.status(), 429);
}

}  // namespace
}  // namespace vellumor::llm::retry_advice_test
