#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/bible/novels/{novel_id}/...": a novel's story bible — create, read
// (an existing novel without one is answered an empty bible, stored by its
// first add or save, never by the read), status and the last
// generation failure, single adds, the whole bible saved at once (mirrored
// into the Variable Hub), and the generation routes.
namespace vellumor::interfaces {

http::RouteGroup build_bible_routes(const AppContext& context);

}  // namespace vellumor::interfaces
