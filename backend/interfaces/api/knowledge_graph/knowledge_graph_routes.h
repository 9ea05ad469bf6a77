#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/knowledge-graph": run the rule inference, list, confirm, star and delete
// triples, show and revoke a chapter's inference evidence, statistics, and
// the vector index of the triples. Every answer is {success: true, ...};
// unexpected failures are 500 with the route's own text. Lists and
// statistics read the database, so new triples and their confidence count
// at once. The index and search routes answer 503 while no vector index of
// triples is available.
namespace vellumor::interfaces {

http::RouteGroup build_knowledge_graph_routes(const AppContext& context);

}  // namespace vellumor::interfaces
