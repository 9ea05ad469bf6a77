#pragma once

#include <functional>

#include "interfaces/http/middleware.h"
#include "interfaces/http/response.h"

namespace vellumor::interfaces {

// Runs `body` and answers a full disk, whether the writer reported it
// (StorageFullError) or SQLite said so on the request's own connection, as
// 503 with the message the author can act on. Everything else passes through.
http::Response answer_storage_full(const std::function<http::Response()>& body);

// The same as a wrapper of the routes (HttpApp::wrap_routes), so a write of
// any kind that meets a full disk says so instead of a bare internal error.
http::Middleware storage_full_answer();

}  // namespace vellumor::interfaces
