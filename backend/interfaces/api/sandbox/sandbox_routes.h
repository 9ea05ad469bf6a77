#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The writer's sandbox under "/api/v1/novels": the manuscript's dialogue
// lines, a character's voice anchor (read and edit) and one generated line
// of dialogue.
namespace vellumor::interfaces {

http::RouteGroup build_sandbox_routes(const AppContext& context);

}  // namespace vellumor::interfaces
