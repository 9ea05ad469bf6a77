#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels", the engine core, in this order: the engine checkpoints
// (engine_checkpoint_routes.h); POST "/{novel_id}/guardrail/check", which runs
// the rule-based quality guardrail on a text (advise, or enforce with mode
// "enforce") and stores nothing; the story phase; the character psyches
// (character_psyche_routes.h). 404 "Novel not found" for an unknown novel.
namespace vellumor::interfaces {

http::RouteGroup build_engine_core_routes(const AppContext& context);

}  // namespace vellumor::interfaces
