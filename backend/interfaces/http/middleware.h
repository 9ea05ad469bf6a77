#pragma once

#include <functional>

#include "interfaces/http/request.h"
#include "interfaces/http/response.h"

namespace vellumor::http {

// The rest of the pipeline, as seen from a middleware.
using Next = std::function<Response(Request&)>;

// Sees every request before the layers it wraps and every answer after
// them. It may answer by itself (not calling `next`), change the request or
// change the answer. An exception it throws is answered in the error
// envelope like one from a route.
using Middleware = std::function<Response(Request&, const Next&)>;

}  // namespace vellumor::http
