/*
 * Runs a route body and rethrows the use cases' exceptions as HttpError, each with a fixed status
 * and the exception's own text, and wraps finished JSON text as a response. The catch clauses are
 * tried from top to bottom, so the first one that matches decides the status.
 */
#include "interfaces/api/novels/manuscript_http_errors.h"

#include "application/novels/manuscript_errors.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "interfaces/api/storage_full_answer.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

http::Response answer_manuscript_errors(const std::function<http::Response()>& body) {
  try {
    // The body runs inside the storage-full wrapper, so the clauses below see only what that
    // wrapper lets out.
    return answer_storage_full(body);
  } catch (const domain::EntityNotFoundError& e) {
    throw http::HttpError(404, vellumor::text::error_text(e));
  } catch (const application::ChapterAppendRefused& e) {
    // A number that is not the next one as well: clients read the 404 with
    // its message as "append refused" and re-read the book.
    throw http::HttpError(404, vellumor::text::error_text(e));
  } catch (const application::ManuscriptConflictError& e) {
    throw http::HttpError(409, vellumor::text::error_text(e));
  } catch (const application::InvalidNovelIdError& e) {
    throw http::HttpError(422, vellumor::text::error_text(e));
  } catch (const application::WriteNotStoredError& e) {
    throw http::HttpError(503, vellumor::text::error_text(e));
  } catch (const application::WriteNotConfirmedError& e) {
    throw http::HttpError(503, vellumor::text::error_text(e));
  }
}

http::Response json_text_answer(std::string text, int status) {
  return http::Response::text(std::move(text), "application/json", status);
}

// Takes shared ownership of an immutable string, so a cache can keep the same text while the
// response is sent.
http::Response json_shared_answer(std::shared_ptr<const std::string> text, int status) {
  return http::Response::shared_text(std::move(text), "application/json", status);
}

}  // namespace vellumor::interfaces
