#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels/{novel_id}/evolution": the chapters' story-state snapshots.
//
// GET  "/snapshots"                        newest chapters first (`limit` 1–100) and counts by
// status GET  "/snapshots/{chapter_number}"        the chapter's current snapshot; 404 when the
// chapter has none POST "/gate"                              the outline's continuity report with
// the governance budget;
//                                           404 for a book that does not exist
// POST "/snapshots/{chapter_number}/overrides"  the patched snapshot; 404, or 409 with the patch
// error POST "/replay-from/{chapter_number}"      marks that chapter and later ones stale POST
// "/conflicts/{conflict_id}/resolve"   404 when no such conflict is stored
namespace vellumor::interfaces {

http::RouteGroup build_evolution_routes(const AppContext& context);

}  // namespace vellumor::interfaces
