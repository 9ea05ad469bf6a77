#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The writing statistics, mounted under "/api/stats": "/global",
// "/book/{slug}", "/book/{slug}/chapter/{chapter_id}" and
// "/book/{slug}/progress". Every success is wrapped in the success envelope.
// One statistics service over the process's database serves every request;
// it is built at the first request, so building the routes opens nothing.
namespace vellumor::interfaces {

// Logged once the routes are built.
inline constexpr const char* kStatsRouterCreated =
    "Statistics router created with endpoints: /global, /book/{slug}, "
    "/book/{slug}/chapter/{chapter_id}, "
    "/book/{slug}/progress";

http::RouteGroup build_stats_routes(const AppContext& context);

}  // namespace vellumor::interfaces
