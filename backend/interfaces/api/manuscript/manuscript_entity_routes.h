#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The manuscript editor's routes under "/api/v1/novels": the entity lexicon
// for marking prose, a chapter's entity mentions with their on-demand
// rebuild, and the bible prop list (`bible_props`).
namespace vellumor::interfaces {

http::RouteGroup build_manuscript_entity_routes(const AppContext& context);

}  // namespace vellumor::interfaces
