#pragma once

#include <functional>
#include <memory>
#include <string>

#include "interfaces/http/response.h"

namespace vellumor::interfaces {

// Runs a novel or chapter route body and answers the use cases' failures as
// HTTP errors with their message as detail: a missing record
// (domain::EntityNotFoundError) 404, an append to a book that does not exist
// 404, a chapter number that leaves a gap 422, a conflicting id
// 409, an id that may not name a novel 422, a full disk, a write the
// writer did not keep or did not confirm in time 503 with a message the
// author can act on. Anything else passes through
// (500 unless it already is an HTTP error).
http::Response answer_manuscript_errors(const std::function<http::Response()>& body);

// JSON answers whose text is already written (a novel record, a list of them).
http::Response json_text_answer(std::string text, int status = 200);
// The same, of a text kept to be sent again (sent without a copy).
http::Response json_shared_answer(std::shared_ptr<const std::string> text, int status = 200);

}  // namespace vellumor::interfaces
