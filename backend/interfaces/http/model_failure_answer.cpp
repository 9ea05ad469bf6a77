/*
 * Both public paths end in the overload taking a code and a message, so the choice of status is
 * made in one place, whether the failure was just thrown or read back from a record.
 */
#include "interfaces/http/model_failure_answer.h"

namespace vellumor::http {

HttpError model_failure_answer(const std::string& code, const std::string& message) {
  // The provider, not this service, failed: a gateway's statuses.
  HttpError answer(code == "MODEL_TIMEOUT" ? 504 : 502, message);
  answer.with_code(code);
  return answer;
}

HttpError model_failure_answer(const application::ModelFailure& failure) {
  return model_failure_answer(failure.code, failure.message);
}

std::optional<HttpError> model_failure_http_error(const std::exception& error) {
  if (const auto failure = application::model_failure_of(error))
    return model_failure_answer(*failure);
  return std::nullopt;
}

}  // namespace vellumor::http
