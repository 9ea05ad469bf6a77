#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// POST "/scenes/generate": the prose of one scene of a chapter's beat sheet,
// written from the scenes before it. The answer is not stored.
namespace vellumor::interfaces {

http::RouteGroup build_scene_generation_routes(const AppContext& context);

}  // namespace vellumor::interfaces
