#pragma once

#include <stdexcept>
#include <string>

namespace vellumor::llm {

// The server answered with a status outside 2xx. The message is
// "HTTP {status}: {body}" (body shortened); it never holds the request address.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(long status, std::string body);

  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_;
  std::string body_;
};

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
