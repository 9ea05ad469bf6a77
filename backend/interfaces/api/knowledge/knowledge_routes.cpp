/*
 * Reads, replaces and searches a novel's knowledge over HTTP. Each handler builds a KnowledgeScope
 * for its own request and reaches the knowledge service through it; only the search also brings in
 * the triple index. A save goes through fixed steps: fact ids are checked, the book must exist,
 * and then the update runs and its result is the answer.
 */
#include "interfaces/api/knowledge/knowledge_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "application/indexing/triple_indexing_service.h"
#include "application/knowledge/knowledge_json.h"
#include "application/knowledge/knowledge_service.h"
#include "application/novels/novel_service.h"
#include "common/text/unicode.h"
#include "domain/shared/errors.h"
#include "interfaces/api/knowledge/knowledge_schemas.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/vector_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

// The service of one request. Only the search asks for the triple index,
// whose embedding configuration is read anew on every call.
struct KnowledgeScope {
  // Without semantic search the service is given a null index, and the index provider is not
  // called at all.
  explicit KnowledgeScope(bool with_semantic_search = false)
      : owned(providers::get_knowledge_service(
            with_semantic_search ? providers::get_triple_indexing_service() : nullptr)) {}
  std::shared_ptr<application::KnowledgeService> owned;
  // Must stay declared after owned: members are initialised in declaration order, and this
  // reference is bound to what owned points at.
  application::KnowledgeService& service = *owned;
};

constexpr const char* kNoBookForKnowledge = "小说不存在，无法保存其知识库";

// Fact ids are how a later save finds the same fact again: a blank one would
// make a fact that no edit can reach.
void require_fact_ids(const nlohmann::ordered_json& body) {
  const auto facts = body.find("facts");
  // An absent or non-array list is no concern of this check, which looks only at the ids of listed
  // facts.
  if (facts == body.end() || !facts->is_array()) return;
  std::size_t position = 0;
  for (const auto& fact : *facts) {
    // Counted from 1 and before any test, so the number in the message matches the place in the
    // client's list: a blank id in the second fact reports 2.
    ++position;
    // For a fact that is not an object, end() is only a placeholder. The condition below tests
    // is_object first and so never looks at it.
    const auto id = fact.is_object() ? fact.find("id") : fact.end();
    // The order of the tests matters: the id must be found before it is dereferenced and be a
    // string before get<std::string>, which throws for other types.
    if (fact.is_object() &&
        (id == fact.end() || !id->is_string() || text::is_blank(id->get<std::string>()))) {
      throw http::HttpError(422,
                            fmt::format("第 {} 条事实的编号为空，请填写编号后再保存", position));
    }
  }
}

}  // namespace

http::RouteGroup build_knowledge_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");

  group.get("/{novel_id}/knowledge", [](http::Request& request) {
    KnowledgeScope scope;
    return http::Response::json(
        application::to_json(scope.service.get_knowledge(request.path_text("novel_id"))));
  });

  group
      .put("/{novel_id}/knowledge",
           [](http::Request& request) {
             const std::string novel_id = request.path_text("novel_id");
             // Comes before the lookup of the book, so a body with a blank id is refused even when
             // the novel does not exist either.
             require_fact_ids(request.json());
             // Of the three routes, only this one asks whether the novel exists, because it is the
             // one that writes.
             if (!providers::manuscript().novels().has_novel(novel_id)) {
               throw domain::EntityNotFoundError("Novel", novel_id, kNoBookForKnowledge);
             }
             KnowledgeScope scope;
             auto saved = scope.service.update_knowledge(novel_id, request.json());
             return http::Response::json(application::to_json(saved));
           })
      .body(update_knowledge_request());

  group
      .get("/{novel_id}/knowledge/search",
           [](http::Request& request) {
             KnowledgeScope scope(/*with_semantic_search=*/true);
             // The fallback for k repeats the default declared on the route through the same
             // constant. The declared range of 1 to 50 keeps the cast to int lossless.
             return http::Response::json(scope.service.search_knowledge(
                 request.path_text("novel_id"), request.query_text("q").value_or(""),
                 static_cast<int>(request.query_int("k").value_or(
                     application::KnowledgeService::kDefaultSearchK))));
           })
      .query("q", schema::string())
      .query("k", schema::integer().ge(1).le(50).default_value(
                      application::KnowledgeService::kDefaultSearchK));
  return group;
}

}  // namespace vellumor::interfaces
