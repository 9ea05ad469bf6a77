#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// A book's structure tree under "/api/v1/novels/{novel_id}/structure": the
// tree and one level of it, node create / edit / delete / reorder, chapter
// range roll-up, and a whole default structure planned by the model.
//
// Every node route is scoped to the path's novel: a node of another novel
// answers 404 like a missing one. Deleting a node deletes the chapter rows
// below it; those deletes are queued, so later chapters move down once the
// writer has applied them.
namespace vellumor::interfaces {

http::RouteGroup build_story_structure_routes(const AppContext& context);

}  // namespace vellumor::interfaces
