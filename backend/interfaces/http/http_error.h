#pragma once

#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/schema/validation.h"
#include "common/text/whole_message.h"

// The two request-ending errors a route may throw. Anything else thrown by a
// route becomes a 500 answer with the error's text.
namespace vellumor::http {

// An answer with a status and a detail text, sent in the error envelope.
//   throw HttpError(400, "结束章节不能早于起始章节：请把结束章号改为不小于起始章号后重试");
// A record that does not exist is not one of these: routes and services
// raise domain::EntityNotFoundError, which the envelope answers 404.
class HttpError : public text::RuntimeError {
 public:
  HttpError(int status, std::string detail);
  // A structured detail (such as a merge conflict with its list of
  // conflicts) travels as its compact JSON text, so a client can read it back.
  static HttpError structured(int status, const nlohmann::json& detail);
  static HttpError structured(int status, const nlohmann::ordered_json& detail);

  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

  // A header field the answer carries besides the envelope (Allow on a 405).
  HttpError& with_header(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // The envelope's "code" when the status alone does not say what failed
  // ("MODEL_KEY_REFUSED"); empty: the code of the status.
  HttpError& with_code(std::string code);
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string detail_;
  std::string code_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A request that failed validation: answered 422 (kValidationFailed) with one
// `details` item per issue. The router throws it for path, query and body
// parameters; a route may throw it for checks of its own.
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(std::vector<schema::Issue> issues);
  const std::vector<schema::Issue>& issues() const { return issues_; }

 private:
  std::vector<schema::Issue> issues_;
};

// What a request is told when no route takes its path (404), or its path
// only with other methods (405); the code of the answer says which.
inline constexpr const char* kNoSuchAddress =
    "没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。";
inline constexpr const char* kMethodNotTaken =
    "这个地址不接受这种请求方式，请刷新页面后重试；仍然出现时请更新程序。";

// The error code of a status: 400 "BAD_REQUEST", 401 "UNAUTHORIZED",
// 403 "FORBIDDEN", 404 "NOT_FOUND", 409 "CONFLICT", 422
// "UNPROCESSABLE_ENTITY", 500 "INTERNAL_ERROR", any other "HTTP_ERROR".
std::string_view code_for_status(int status);

// The standard reason phrase ("Not Found", "Method Not Allowed"), or an
// empty text for an unknown status.
std::string_view reason_phrase(int status);

}  // namespace vellumor::http
