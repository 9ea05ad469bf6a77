#include "interfaces/api/knowledge/knowledge_routes.h"

#include <nlohmann/json.hpp>

#include "application/indexing/triple_indexing_service.h"
#include "application/knowledge/knowledge_json.h"
#include "application/knowledge/knowledge_service.h"
#include "interfaces/api/knowledge/knowledge_schemas.h"
#include "interfaces/container/providers/vector_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces {

namespace {

// The service of one request. Only the search asks for the triple index,
// whose embedding configuration is read anew on every call.
struct KnowledgeScope {
  explicit KnowledgeScope(bool with_semantic_search = false)
      : owned(providers::get_knowledge_service(with_semantic_search ? providers::get_triple_indexing_service()
                                                                     : nullptr)) {}
  std::shared_ptr<application::KnowledgeService> owned;
  application::KnowledgeService& service = *owned;
};

}  // namespace

http::RouteGroup build_knowledge_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");

  group.get("/{novel_id}/knowledge", [](http::Request& request) {
    KnowledgeScope scope;
    return http::Response::json(application::to_json(scope.service.get_knowledge(request.path_text("novel_id"))));
  });

  group
      .put("/{novel_id}/knowledge",
           [](http::Request& request) {
             KnowledgeScope scope;
             auto saved = scope.service.update_knowledge(request.path_text("novel_id"), request.json());
             return http::Response::json(application::to_json(saved));
           })
      .body(update_knowledge_request());

  group
      .get("/{novel_id}/knowledge/search",
           [](http::Request& request) {
             KnowledgeScope scope(/*with_semantic_search=*/true);
             return http::Response::json(scope.service.search_knowledge(
                 request.path_text("novel_id"), request.query_text("q").value_or(""),
                 static_cast<int>(request.query_int("k").value_or(application::KnowledgeService::kDefaultSearchK))));
           })
      .query("q", schema::string())
      .query("k", schema::integer().ge(1).le(50).default_value(application::KnowledgeService::kDefaultSearchK));
  return group;
}

}  // namespace vellumor::interfaces
