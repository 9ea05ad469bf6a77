#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels", the engine core: POST "/{novel_id}/guardrail/check" runs the
// rule-based quality guardrail on a text (advise, or enforce with mode
// "enforce") and stores nothing. 404 "Novel not found" for an unknown novel.
namespace vellumor::interfaces {

http::RouteGroup build_engine_core_routes(const AppContext& context);

}  // namespace vellumor::interfaces
