#include "infrastructure/llm/http/http_errors.h"

#include <curl/curl.h>

#include <utility>

#include "common/text/code_points.h"

namespace vellumor::llm {

namespace {

// Error bodies can be whole HTML pages; the head says what went wrong.
constexpr std::size_t kBodyChars = 500;

std::string status_message(long status, const std::string& body) {
  return "HTTP " + std::to_string(status) + ": " + text::head(body, kBodyChars);
}

}  // namespace

HttpStatusError::HttpStatusError(long status, std::string body)
    : std::runtime_error(status_message(status, body)), status_(status), body_(std::move(body)) {}

HttpTransportError::HttpTransportError(int curl_code, const std::string& message)
    : std::runtime_error(message), curl_code_(curl_code) {}

bool HttpTransportError::timed_out() const { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

RequestCancelled::RequestCancelled() : std::runtime_error(kRequestCancelledMessage) {}

}  // namespace vellumor::llm
