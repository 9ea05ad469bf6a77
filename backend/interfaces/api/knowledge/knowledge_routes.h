#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels/{novel_id}/knowledge": read, replace and search a novel's story
// knowledge. The novel id is not looked up: a novel without knowledge reads
// as the empty knowledge.
namespace vellumor::interfaces {

// GET  ""        200 the knowledge, facts with their provenance.
// PUT  ""        body UpdateKnowledgeRequest; 200 the records as saved (after
//                the write has committed, so the next GET sees it); 500 with
//                the store's error when the replace fails (nothing changes).
// GET  "/search" q (required), k 1..50 (default 6); 200 {"hits": [...]}.
// Invalid bodies and queries: 422.
http::RouteGroup build_knowledge_routes(const AppContext& context);

}  // namespace vellumor::interfaces
