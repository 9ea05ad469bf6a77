/*
 * Implements the exceptions that carry a failed answer out of a route, and the tables that give a
 * status its code and phrase. An HttpError gathers its status, detail, code and headers while it
 * is thrown; error_response later reads them to build the answer. The code table is the fallback
 * when an error names no code.
 */
#include "interfaces/http/http_error.h"

#include <nlohmann/json.hpp>

#include "common/json/compact_dump.h"

namespace vellumor::http {

namespace {

// A template because the two JSON types are distinct. A string detail is returned as its bare
// text, without JSON quotes; any other value is dumped.
template <typename JsonType>
std::string detail_text(const JsonType& detail) {
  if (detail.is_string()) return detail.template get<std::string>();
  return json_text::dump_compact(detail);
}

}  // namespace

// The base is initialised before the members, so it must copy the detail; moving it there would
// leave detail_ with nothing to take.
HttpError::HttpError(int status, std::string detail)
    : text::RuntimeError(detail), status_(status), detail_(std::move(detail)) {}

// Appends, and returns the error itself so calls can be chained. error_response applies the
// headers with set, so of two with the same name the later one wins.
HttpError& HttpError::with_header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpError& HttpError::with_code(std::string code) {
  code_ = std::move(code);
  return *this;
}

HttpError HttpError::structured(int status, const nlohmann::json& detail) {
  return HttpError(status, detail_text(detail));
}

HttpError HttpError::structured(int status, const nlohmann::ordered_json& detail) {
  return HttpError(status, detail_text(detail));
}

// The answer takes its message from kValidationFailed, not from what(), so the two texts must be
// changed together.
RequestValidationError::RequestValidationError(std::vector<schema::Issue> issues)
    // The same text as the answer's message.
    : std::runtime_error("请求内容不符合要求，请按各项提示修改后重试"),
      issues_(std::move(issues)) {}

std::string_view code_for_status(int status) {
  switch (status) {
    case 400:
      return "BAD_REQUEST";
    case 401:
      return "UNAUTHORIZED";
    case 403:
      return "FORBIDDEN";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "CONFLICT";
    case 422:
      return "UNPROCESSABLE_ENTITY";
    case 500:
      return "INTERNAL_ERROR";
    // A 405 or 503 lands here too, so clients can't tell such statuses apart by the code alone.
    default:
      return "HTTP_ERROR";
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // HttpServer's refuse puts "Error" in place of this empty text.
    default:
      return "";
  }
}

}  // namespace vellumor::http
