#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels/{slug}/worldbuilding": the merged five-dimension worldbuilding of
// a novel, a blank new one, and the author's edits (mirrored into the
// Variable Hub as "worldbuilding.*").
namespace vellumor::interfaces {

// GET   200 the record with the merged slices; a novel without worldbuilding
//       gets one built from its bible ("bible-{slug}"), nothing stored.
// POST  200 the novel's worldbuilding: the existing one when there is one,
//       else a new blank one. 404 for an unknown novel.
// PUT   body UpdateWorldbuildingRequest; 200 the saved record (committed, so
//       the next GET sees it). 404 for an unknown novel (nothing stored);
//       422 for a dimension that is not an object.
// Loading this group reads the worldbuilding contract: without it the
// backend does not start.
http::RouteGroup build_worldbuilding_routes(const AppContext& context);

}  // namespace vellumor::interfaces
