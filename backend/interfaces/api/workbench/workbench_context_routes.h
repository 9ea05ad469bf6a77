#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// GET /novels/{novel_id}/workbench-context: the workbench's read-only slices
// of one novel in one answer: from the shared state when it holds the book
// (`_from_shared_memory` true), else from the query service's database read
// (`_from_shared_memory` false), which readers of one book arriving together
// share; 404 "Novel not found" when neither knows the novel.
namespace vellumor::interfaces {

http::RouteGroup build_workbench_context_routes(const AppContext& context);

}  // namespace vellumor::interfaces
