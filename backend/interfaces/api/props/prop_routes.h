#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The unified props of a novel (`unified_props`), whose lifecycle the prop
// sync drives, and their event log with manual events.
namespace vellumor::interfaces {

http::RouteGroup build_prop_routes(const AppContext& context);

}  // namespace vellumor::interfaces
