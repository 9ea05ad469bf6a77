#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumor::llm {

// The server answered with a status outside 2xx. The message is
// "HTTP {status}: {body}" (body shortened); it never holds the request address.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(long status, std::string body);

  long status() const { return status_; }
  const std::string& body() const { return body_; }

 protected:
  // For the kinds below, whose message is the author's.
  HttpStatusError(long status, std::string body, const std::string& message);

 private:
  long status_;
  std::string body_;
};

// The service kept refusing for its rate limit or overload after the
// retries, or asked for a longer wait than one call sits out. The message is
// the author's, in Chinese, with the asked wait when the service named one
// ("服务要求等待 40 秒") and the vendor's own words.
class RateLimitedError : public HttpStatusError {
 public:
  RateLimitedError(long status, std::string body, std::optional<double> asked_wait_seconds,
                   double longest_wait_seconds);
  std::optional<double> asked_wait_seconds() const { return asked_wait_seconds_; }

 private:
  std::optional<double> asked_wait_seconds_;
};

// A spent quota or spend limit: no wait mends it, so it is never retried.
// The message is the author's, in Chinese: top up, raise the limit or use
// another key.
class QuotaExhaustedError : public HttpStatusError {
 public:
  QuotaExhaustedError(long status, std::string body);
};

// The wait (seconds) a RateLimitedError's message names, read back from any
// text that quotes it (wrapped errors keep the message, not the type).
std::optional<double> rate_limit_wait_in(std::string_view text);

inline constexpr const char* kRateLimitedHead = "模型服务限流";
inline constexpr const char* kQuotaExhaustedHead = "模型服务的额度已用完";

// No answer arrived: connection refused, DNS, TLS, time-out, a body cut off.
// The message is libcurl's description (host and port at most, never a query).
class HttpTransportError : public std::runtime_error {
 public:
  HttpTransportError(int curl_code, const std::string& message);

  int curl_code() const { return curl_code_; }
  bool timed_out() const;

 private:
  int curl_code_;
};

// The caller's cancel token stopped the call. Not a failure of the endpoint.
class RequestCancelled : public std::runtime_error {
 public:
  RequestCancelled();
};

inline constexpr const char* kRequestCancelledMessage = "request cancelled";

}  // namespace vellumor::llm
