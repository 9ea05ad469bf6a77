#pragma once

#include "interfaces/api/autopilot/autopilot_module.h"
#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The autopilot's control routes under "/autopilot": start, stop, resume,
// status, and the circuit breaker with its reset. They never do autopilot
// work: they change the novel's shared record and row and signal the worker.
namespace vellumor::interfaces {

http::RouteGroup build_autopilot_routes(const AppContext& context);
// The same group with its collaborators given (tests).
http::RouteGroup build_autopilot_routes_with(autopilot::AutopilotRouteOptions options);

}  // namespace vellumor::interfaces
