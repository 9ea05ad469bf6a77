#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_error.h"
#include "interfaces/http/middleware.h"
#include "interfaces/http/response.h"

namespace vellumor::interfaces {

// Runs `body` and answers a full disk, whether the writer reported it
// (StorageFullError) or SQLite said so on the request's own connection, as
// 503 with the message the author can act on; a damaged database file the
// same way with its own message. Everything else passes through.
http::Response answer_storage_full(const std::function<http::Response()>& body);

// The same as a wrapper of the routes (HttpApp::wrap_routes), so that any
// route says so instead of a bare internal error, also one that caught the
// failure and answered with a text of its own (SQLite's English, a path):
// a route that met a full disk and failed, or met a damaged file at all,
// answers 503 with the author's message.
http::Middleware storage_full_answer();

// The author's message for a full disk or a damaged database file, for
// answers that carry a failure inside them (a stream's error frame);
// nullopt for any other failure.
using persistence::storage_failure_message;

}  // namespace vellumor::interfaces
