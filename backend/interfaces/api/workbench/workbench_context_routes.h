#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// GET /novels/{novel_id}/workbench-context: the workbench's read-only slices
// of one novel in one answer: from the shared state when it holds the book
// (`_from_shared_memory` true), else built from the database by the bundle
// builder on the task pool under its time limit (`_from_shared_memory`
// false; a failed or timed-out read answers the empty slices with the note
// "加载失败"); 404 "Novel not found" when neither knows the novel.
namespace vellumor::interfaces {

http::RouteGroup build_workbench_context_routes(const AppContext& context);

}  // namespace vellumor::interfaces
