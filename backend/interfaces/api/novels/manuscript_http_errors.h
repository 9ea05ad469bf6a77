#pragma once

#include <functional>

#include "interfaces/http/response.h"

namespace vellumor::interfaces {

// Runs a novel or chapter route body and answers the use cases' failures as
// HTTP errors with their message as detail: a missing record
// (domain::EntityNotFoundError) 404, a refused append 404, a conflicting id
// 409, an id that may not name a novel 422. Anything else passes through
// (500 unless it already is an HTTP error).
http::Response answer_manuscript_errors(const std::function<http::Response()>& body);

}  // namespace vellumor::interfaces
