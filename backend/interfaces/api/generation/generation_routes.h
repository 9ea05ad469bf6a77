#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The generation group ("/novels" under "/api/v1", tag "generation"): the setup guide's routes
// and the chapter generation streams.
namespace vellumor::interfaces {

http::RouteGroup build_generation_routes(const AppContext& context);

}  // namespace vellumor::interfaces
