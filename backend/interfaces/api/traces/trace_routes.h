#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels": read-only views of the trace store for debugging what the engine
// and the model calls did for a novel — engine audit records (list, stats),
// AI call traces (summaries, timeline, stages, spans by stage prefix) and the
// fixed AI call stage table. Every novel route answers 404 "Novel not found"
// for an unknown novel; `limit` is 1..500 (default 100), else 422.
namespace vellumor::interfaces {

http::RouteGroup build_trace_routes(const AppContext& context);

}  // namespace vellumor::interfaces
