#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels/{novel_id}/governance": the book's narrative contract, canonical
// storylines, the next chapter's budget and the review of reports. An
// unknown book answers 404 "Novel not found"; a failure answers 500 with
// what failed.
//
// GET  "/state"                    contract, storylines, open debts, latest report, budget preview
// POST "/contract"                 the updated contract (null fields stay)
// POST "/storylines/merge"         the merged storyline
// POST "/chapter-budget/preview"   budget and context request (records the preparation)
// POST "/review-action"            report_id, status
namespace vellumor::interfaces {

http::RouteGroup build_governance_routes(const AppContext& context);

}  // namespace vellumor::interfaces
