#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The planning face of a book under "/api/v1/planning": the macro plan's
// confirmation, progress and result; an act's chapter plan (plain, or
// streamed as server-sent events) and its confirmation; whether the current
// act is finished, and the next act; the tree, one act, one chapter node.
//
// Every route builds a fresh planning service over the process's stores. A
// stream never answers an error status: a failure is its one "error" frame.
namespace vellumor::interfaces {

http::RouteGroup build_continuous_planning_routes(const AppContext& context);

}  // namespace vellumor::interfaces
