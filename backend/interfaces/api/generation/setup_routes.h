#pragma once

#include "interfaces/http/router.h"

// The setup guide's main-plot step under "/novels/{novel_id}/setup":
//
// POST "/suggest-main-plot-options"         a reviewed session for three main-plot options
// POST "/suggest-main-plot-options-stream"  the same as events: phase, approval_required, done
// GET  "/plot-outline"                      the saved plot outline
// PUT  "/plot-outline"                      saves an edited outline (normalised to five stages)
// POST "/generate-plot-outline"             a reviewed session for the plot outline
// POST "/generate-plot-outline-stream"      the same as events
//
// The proposing routes never call the model: the author reviews and runs
// the session through the AI session routes, and its continuation stores
// the result in the Variable Hub.
namespace vellumor::interfaces {

void register_setup_routes(http::RouteGroup& group);

}  // namespace vellumor::interfaces
