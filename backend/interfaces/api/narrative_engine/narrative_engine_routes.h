#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The narrative engine's read models, only reads:
//   GET /novels/{novel_id}/narrative-engine/story-evolution   one book on one page
//   GET /novels/{novel_id}/narrative-engine/persona-voice/{character_id}
//   GET /narrative-engine/surface-catalog                     capabilities by point of view
// The read models answer 404 "Novel not found" before any read when the
// query service knows no such novel; an unexpected failure is logged with
// its trace and answered 500 "narrative_engine_read_failed".
namespace vellumor::interfaces {

http::RouteGroup build_narrative_engine_routes(const AppContext& context);
http::RouteGroup build_narrative_engine_surface_routes(const AppContext& context);

}  // namespace vellumor::interfaces
