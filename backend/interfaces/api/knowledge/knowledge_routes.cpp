#include "interfaces/api/knowledge/knowledge_routes.h"

#include <nlohmann/json.hpp>

#include "application/indexing/indexing_services.h"
#include "application/indexing/triple_indexing_service.h"
#include "application/knowledge/knowledge_json.h"
#include "application/knowledge/knowledge_service.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "application/llm_control/embedding_service_provider.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "interfaces/container/app_container.h"
#include "interfaces/api/knowledge/knowledge_schemas.h"

namespace vellumor::interfaces {

namespace {

// The service of one request over the process's database.
struct KnowledgeScope {
  persistence::SqliteKnowledgeRepository repository{persistence::get_database()};
  application::KnowledgeService service{repository};
};

// The search also recalls by meaning when vector features are on.
struct KnowledgeSearchScope {
  persistence::SqliteKnowledgeRepository repository{persistence::get_database()};
  std::shared_ptr<application::TripleIndexingService> triples = application::make_triple_indexing_service(
      get_container()->get_vector_store(), application::make_embedding_service());
  application::KnowledgeService service{repository, triples.get()};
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
             KnowledgeSearchScope scope;
             return http::Response::json(scope.service.search_knowledge(
                 request.path_text("novel_id"), request.query_text("q").value_or(""),
                 static_cast<int>(request.query_int("k").value_or(application::KnowledgeService::kDefaultSearchK))));
           })
      .query("q", schema::string())
      .query("k", schema::integer().ge(1).le(50).default_value(application::KnowledgeService::kDefaultSearchK));
  return group;
}

}  // namespace vellumor::interfaces
