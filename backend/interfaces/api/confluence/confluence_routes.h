#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels/{novel_id}/confluence-points": the chapters where a side or hidden
// storyline joins another.
//
// GET    ""          the novel's points by target chapter
// POST   ""          201 the new point; 422 for a merge type outside absorb, reveal, intersect
// PATCH  "/{cp_id}"  the changed point; 404 for another novel's point
// DELETE "/{cp_id}"  204
namespace vellumor::interfaces {

http::RouteGroup build_confluence_routes(const AppContext& context);

}  // namespace vellumor::interfaces
