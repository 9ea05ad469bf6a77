#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The chapter engine's context routes under "/novels":
//   POST "/{novel_id}/scene-director/analyze"  the scene director's analysis of an outline
//   POST "/{novel_id}/context/retrieve"         the three context layers a chapter prompt would
//   carry
// Neither stores anything of its own.
namespace vellumor::interfaces {

http::RouteGroup build_context_intelligence_routes(const AppContext& context);

}  // namespace vellumor::interfaces
