#pragma once

#include <exception>
#include <string>

#include "application/ai/model_failure.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/response.h"

namespace vellumor::interfaces {

// Runs a route body; an unexpected failure becomes 500 with the route's own
// text (ending in ":" or ": ") followed by the error text, a failed model or
// embedding call 503 with its Chinese wording. Answers the route
// chose itself (HttpError), validation errors and the refusals that are the
// client's to mend (a missing record, the book and another book's row among
// them, a taken id) pass unchanged.
template <typename Body>
http::Response with_failure_text(const std::string& failure_text, Body&& body) {
  try {
    return body();
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const http::RequestValidationError&) {
    throw;
  } catch (const domain::IdTakenError&) {
    throw;
  } catch (const std::exception& error) {
    // The embedding or model service failed, not this program: 503 with the
    // author's words (status, wait, quota), never the provider's raw body.
    if (const auto failure = application::model_failure_of(error)) {
      const bool ends_spaced = !failure_text.empty() && failure_text.back() == ' ';
      throw http::HttpError(503, failure_text + (ends_spaced ? "" : " ") + failure->message);
    }
    const bool spaced = !failure_text.empty() && failure_text.back() == ' ';
    throw http::HttpError(500,
                          failure_text + (spaced ? "" : " ") + vellumor::text::error_text(error));
  }
}

}  // namespace vellumor::interfaces
