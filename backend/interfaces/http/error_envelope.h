#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/http/http_error.h"
#include "interfaces/http/request.h"
#include "interfaces/http/response.h"

// The one envelope every failure of the service is answered in:
//   {"success": false, "message": ..., "code": ..., "details": ...}
// HTTP errors add "detail" (the same text as "message"); validation failures
// carry their items in "details"; anything else is a 500.
namespace vellumor::http {

inline constexpr const char* kValidationFailed = "请求内容不符合要求，请按各项提示修改后重试";
// A failure no route worded: the author is told the work was not done and what to do.
// A 5xx whose text holds no Chinese (a program's own words) answers this with
// that text after it in brackets; the log keeps it as it was. A 4xx keeps its
// text: clients match on the refusals' own words.
inline constexpr const char* kUnexpectedError =
    "服务内部出错，本次操作没有完成。请稍后重试；如果反复出现，请查看日志并反馈";

// status, message = detail, `code` (else the code of the status), details
// null, detail.
Response http_error_response(int status, const std::string& detail, std::string_view code = {});
// 422, kValidationFailed, details = [{"field", "message", "type"}, ...].
Response validation_error_response(const std::vector<schema::Issue>& issues);
// 500 with the error's text, "INTERNAL_ERROR".
Response unhandled_error_response(const std::string& message);

// Runs `next` and turns whatever it throws into its envelope, logging each
// as the service always has ("HTTP 404 - Not Found" at WARNING,
// "Validation error: 2 field(s)", "Unhandled exception: ...").
Response answer_errors(Request& request, const std::function<Response(Request&)>& next);

// The envelope for an exception in flight (HttpError, RequestValidationError,
// anything else), with the same logging. Never throws. The refusals that
// are the client's to mend answer as HTTP errors wherever they come from: a
// record that does not exist (domain::EntityNotFoundError, the book and a
// row named through another book's path among them) 404 with its message,
// an id that another record holds (domain::IdTakenError) 409. This is the
// one place a missing record becomes a 404: routes and services raise the
// domain error, worded for what the author named.
Response error_response(std::exception_ptr error);

}  // namespace vellumor::http
