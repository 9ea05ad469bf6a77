#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// GET "/novels/{novel_id}/chronicles": the story's timeline notes and the
// author's snapshots side by side per chapter, from the shared runtime state
// alone; 404 "Novel not found" for a book the status lookup does not know.
namespace vellumor::interfaces {

http::RouteGroup build_chronicles_routes(const AppContext& context);

}  // namespace vellumor::interfaces
