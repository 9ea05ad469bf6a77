#pragma once

#include <exception>
#include <optional>
#include <string>

#include "application/ai/model_failure.h"
#include "interfaces/http/http_error.h"

// The one mapping of failed model calls to HTTP answers: 502 (504 for a
// time-out) with the failure's Chinese message and its code. Routes throw
// these; the error middleware uses the same mapping for a model error that
// reached it unworded.
namespace vellumor::http {

HttpError model_failure_answer(const application::ModelFailure& failure);
// The same from a failure's code and message kept in a result record.
HttpError model_failure_answer(const std::string& code, const std::string& message);

// The answer of an error thrown by a model call, told by its type only;
// nullopt for any other error.
std::optional<HttpError> model_failure_http_error(const std::exception& error);

}  // namespace vellumor::http
