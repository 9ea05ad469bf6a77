#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The cast network of a novel drawn from its knowledge facts: the graph,
// its search (q required) and its coverage of the chapter files in the
// novel's data folder. The same group carries the pass-through routes of the
// narrative state services (cast schedule, narrative profile, projection,
// entity memory, memory candidates and the atom calibrations); until those
// services exist they answer 503 with a clear text and invent nothing.
namespace vellumor::interfaces {

http::RouteGroup build_cast_routes(const AppContext& context);

}  // namespace vellumor::interfaces
