#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels/{novel_id}/worldline/…": the book's checkpoints and branches, the
// graph that draws them, merges, and the two ways back to a checkpoint
// (checkout keeps every chapter; hard reset deletes the chapters the
// checkpoint did not hold, after a backup, all or nothing). Every route
// answers 404 "Novel not found" first for an unknown book, and acts only on
// the path's book.
namespace vellumor::interfaces {

http::RouteGroup build_worldline_routes(const AppContext& context);

}  // namespace vellumor::interfaces
