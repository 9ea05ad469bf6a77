#include "interfaces/http/error_envelope.h"

#include <nlohmann/json.hpp>

#include "common/text/chinese_share.h"
#include "common/text/code_points.h"
#include "common/text/url_credentials.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/http/model_failure_answer.h"

namespace vellumor::http {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kUntoldDetailMaxChars = 200;

const std::shared_ptr<spdlog::logger>& error_log() {
  static const auto log = logging::get_logger("interfaces.http.errors");
  return log;
}

// An error may quote a model endpoint's address; its password never goes
// out with it.
Json envelope(std::string_view message, std::string_view code, Json details) {
  Json body = Json::object();
  body["success"] = false;
  body["message"] = text::hide_url_passwords(message);
  body["code"] = code;
  body["details"] = std::move(details);
  return body;
}

// A program's own English that no route worded (a route that passed a
// generic error's text on as its 5xx, or an error no route caught): the
// author reads what happened and what to do first, the text follows for a
// bug report.
std::string told_failure(const std::string& message) {
  if (message.empty()) return kUnexpectedError;
  // A structured detail (HttpError::structured) is read by the page, not shown.
  if (text::has_chinese(message) || message.front() == '{' || message.front() == '[')
    return message;
  return std::string(kUnexpectedError) + "（" + text::head(message, kUntoldDetailMaxChars) + "）";
}

Response log_http_error(int status, const std::string& detail, std::string_view code = {}) {
  const auto& log = error_log();
  if (status >= 500) {
    VLOG_ERROR(log, "HTTP {} - {}", status, detail);
    return http_error_response(status, told_failure(detail), code);
  }
  if (status >= 400) {
    VLOG_WARN(log, "HTTP {} - {}", status, detail);
  } else {
    VLOG_INFO(log, "HTTP {} - {}", status, detail);
  }
  return http_error_response(status, detail, code);
}

Response log_validation_error(const std::vector<schema::Issue>& issues) {
  const auto& log = error_log();
  VLOG_WARN(log, "Validation error: {} field(s)", issues.size());
  for (const schema::Issue& issue : issues) {
    VLOG_DEBUG(log, "  - {}: {}", schema::dotted(issue.loc), issue.message);
  }
  return validation_error_response(issues);
}

Response log_unhandled(const std::string& message) {
  VLOG_ERROR(error_log(), "Unhandled exception: {}", message);
  return unhandled_error_response(told_failure(message));
}

}  // namespace

Response http_error_response(int status, const std::string& detail, std::string_view code) {
  Json body = envelope(detail, code.empty() ? code_for_status(status) : code, nullptr);
  body["detail"] = body["message"];
  return Response::json(body, status);
}

Response validation_error_response(const std::vector<schema::Issue>& issues) {
  Json details = Json::array();
  for (const schema::Issue& issue : issues) {
    Json item = Json::object();
    item["field"] = schema::dotted(issue.loc);
    item["message"] = text::hide_url_passwords(issue.message);
    item["type"] = issue.type;
    details.push_back(std::move(item));
  }
  return Response::json(envelope(kValidationFailed, code_for_status(422), std::move(details)), 422);
}

Response unhandled_error_response(const std::string& message) {
  return Response::json(envelope(message, code_for_status(500), nullptr), 500);
}

Response error_response(std::exception_ptr error) {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const HttpError& e) {
      Response answer = log_http_error(e.status(), e.detail(), e.code());
      for (const auto& [name, value] : e.headers()) answer.headers.set(name, value);
      return answer;
    } catch (const RequestValidationError& e) {
      return log_validation_error(e.issues());
    } catch (const domain::EntityNotFoundError& e) {
      return log_http_error(404, vellumor::text::error_text(e));
    } catch (const domain::IdTakenError& e) {
      return log_http_error(409, vellumor::text::error_text(e));
    } catch (const std::exception& e) {
      // A failed model call that no route worded: the author gets what
      // happened in Chinese; the provider's own text stays in the log.
      if (const auto failure = model_failure_http_error(e)) {
        VLOG_ERROR(error_log(), "Model call failed: {}", vellumor::text::error_text(e));
        return log_http_error(failure->status(), failure->detail(), failure->code());
      }
      return log_unhandled(vellumor::text::error_text(e));
    } catch (...) {
      return log_unhandled(kUnexpectedError);
    }
  } catch (...) {
    // Logging itself failed (a full disk); the client still gets its answer.
    return unhandled_error_response(kUnexpectedError);
  }
}

Response answer_errors(Request& request, const std::function<Response(Request&)>& next) {
  try {
    return next(request);
  } catch (...) {
    return error_response(std::current_exception());
  }
}

}  // namespace vellumor::http
