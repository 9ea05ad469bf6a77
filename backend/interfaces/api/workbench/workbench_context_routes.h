#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// GET /novels/{novel_id}/workbench-context: the workbench's read-only slices
// of one novel in one answer, from the query service (the shared state
// first, the database as fall-back); 404 "Novel not found" when neither
// knows the novel.
namespace vellumor::interfaces {

http::RouteGroup build_workbench_context_routes(const AppContext& context);

}  // namespace vellumor::interfaces
