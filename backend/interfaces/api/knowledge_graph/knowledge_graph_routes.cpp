/*
 * Lets clients infer, inspect, confirm, star, delete, index and search the triples of a novel's
 * knowledge graph. Handlers that touch the rows open a GraphScope, whose repositories share one
 * database. Where the path holds only a triple id, triple_novel settles which book is meant before
 * the row is read or deleted. Revoking and confirming report the changed facts after the write,
 * and deleting also drops the triple's vector, so that the search index can follow the rows.
 * Indexing and semantic search check the novel id first, then obtain the index, and only then do
 * their work.
 */
#include "interfaces/api/knowledge_graph/knowledge_graph_routes.h"

#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "application/indexing/indexing_checks.h"
#include "application/indexing/triple_index_sync.h"
#include "application/indexing/triple_indexing_service.h"
#include "application/knowledge_graph/knowledge_graph_service.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/fact_search_rows.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "interfaces/api/knowledge_graph/route_failure.h"
#include "interfaces/api/novels/named_book.h"
#include "interfaces/container/providers/vector_providers.h"

namespace vellumor::interfaces {

namespace {

using nlohmann::ordered_json;
using namespace schema;

constexpr const char* kTripleMissing = "三元组不存在";
constexpr const char* kNoChapterNodeHint =
    "未找到对应故事结构中的章节节点（需在规划中维护 chapter 类型节点且 number 与正文章节号一致）";
// Used where a missing chapter node is an error. The hint above is for the evidence route instead,
// which sends it inside a successful answer.
constexpr const char* kNoChapterNodeToRevoke = "未找到故事结构章节节点，无法按章撤销推断";
constexpr const char* kOnlyInferredRevocable = "只能撤销 chapter_inferred 来源的推断三元组";
constexpr const char* kIndexUnavailable = "向量索引服务不可用，请检查 EMBEDDING_SERVICE 配置";

// Built anew for each request on the handler's stack. The member order matters: the repositories
// need the database, and the graph service needs the repositories.
struct GraphScope {
  persistence::DatabaseConnection& db = persistence::get_database();
  persistence::SqliteTripleRepository triples{db};
  persistence::SqliteChapterElementRepository elements{db};
  persistence::SqliteStoryNodeRepository nodes{db};
  application::KnowledgeGraphService graph{triples, elements, nodes};
  // The reference belongs to triples, so it must not be kept longer than this scope.
  persistence::SqliteKnowledgeRepository& knowledge() { return triples.knowledge_repository(); }
};

ordered_json graph_success(ordered_json data) {
  return ordered_json{{"success", true}, {"data", std::move(data)}};
}
// The envelope for answers that carry only a text and no data.
ordered_json message(const std::string& text) {
  return ordered_json{{"success", true}, {"message", text}};
}

// Gives each triple in its full to_dict form, unlike list_item, which picks a few fields. An empty
// vector gives [] rather than null.
ordered_json triple_list(const std::vector<domain::bible::Triple>& triples) {
  ordered_json list = ordered_json::array();
  for (const auto& triple : triples) list.push_back(triple.to_dict());
  return list;
}

// The list item of a novel's triples: the shared-state layout plus the
// confidence the filter reads.
ordered_json list_item(const domain::bible::Triple& triple) {
  // The source is written with the same to_text that the source_type filter compares against, so a
  // client can send a value from this list back as the filter.
  return ordered_json{{"id", triple.id},
                      {"subject_type", triple.subject_type},
                      {"subject_id", triple.subject_id},
                      {"predicate", triple.predicate},
                      {"object_type", triple.object_type},
                      {"object_id", triple.object_id},
                      {"source_type", std::string(domain::bible::to_text(triple.source_type))},
                      {"confidence", triple.confidence}};
}

// The star mark takes JSON true or false only: "yes" or 1 is refused (422)
// rather than read as a truthy value.
Schema strict_boolean() {
  // The hook swaps a non-boolean value for an empty object before the boolean schema reads it. For
  // example, 1 becomes {}, which cannot be taken for a truth value and fails validation.
  return boolean().before([](const Json& raw) { return raw.is_boolean() ? raw : Json::object(); });
}

// The limits named here are applied by is_indexable_novel_id, so the text has to change whenever
// that check does.
constexpr const char* kNovelIdNotIndexable =
    "小说 ID 无效：不能含有“/”“\\”“..”或控制字符，且不能超过 128 个字符";

// A novel id that no book may have (a path, a control character, too long)
// is refused before anything touches the vector store.
void require_indexable_novel_id(const std::string& novel_id) {
  if (application::indexing::is_indexable_novel_id(novel_id)) return;
  // Built as a schema issue on the path parameter, so the refusal has the form of an ordinary
  // validation failure and not of a failed index operation.
  throw http::RequestValidationError(
      {schema::Issue{{"path", "novel_id"}, kNovelIdNotIndexable, "value_error"}});
}

// Null while the vector store is off or no embedding service is configured.
std::shared_ptr<application::TripleIndexingService> require_index() {
  auto index = providers::get_triple_indexing_service();
  // Turning null into a 503 here lets the callers use the returned pointer without testing it. The
  // log line records the cause for the operator, as the client is only told that the service is
  // unavailable.
  if (!index) {
    VLOG_WARN(logging::get_logger("knowledge_graph"),
              "Triple indexing unavailable: vector store or embedding off");
    throw http::HttpError(503, kIndexUnavailable);
  }
  return index;
}

// A deleted triple must not come back from a semantic search; the row is
// gone already, so a failing vector store costs a warning, not the delete.
void forget_triple_vector(const std::string& novel_id, const std::string& triple_id) {
  // The block covers the provider call too, so a failure while obtaining the index is also reduced
  // to a warning. With no index there is nothing to remove and nothing is logged.
  try {
    if (auto index = providers::get_triple_indexing_service())
      index->delete_triple(novel_id, triple_id);
  } catch (const std::exception& error) {
    VLOG_WARN(logging::get_logger("knowledge_graph"), "Triple {} deleted but its vector stays: {}",
              triple_id, vellumor::text::error_text(error));
  }
}

// Holds one placeholder for the triple id. It is formatted through fmt::runtime, which skips the
// compile-time check, so a mismatch introduced here would only show when this answer is built.
constexpr const char* kTripleIdInManyNovels =
    "多本书都有编号为“{}”的三元组，请在请求中用 novel_id 指明是哪一本书的";

// The novel whose triple a route without a novel in its path means: the one
// named by the query, else the only novel holding that id. Answers 404 when
// none holds it and 409 when several do, so a shared id never reaches
// another book's row.
std::string triple_novel(GraphScope& scope, const http::Request& request,
                         const std::string& triple_id) {
  // The named book is returned without checking that it holds the triple. The caller's own lookup
  // or delete finds that out and answers that the triple is missing.
  if (auto named = request.query_text("novel_id")) return *named;
  const auto novels = scope.triples.novels_with_triple(triple_id);
  if (novels.empty()) throw domain::EntityNotFoundError("Triple", triple_id, kTripleMissing);
  // If books A and B both hold "t1", a request without novel_id ends here, while novel_id=A
  // returns above. Past this line exactly one book is left, so front() is valid.
  if (novels.size() > 1)
    throw http::HttpError(409, fmt::format(fmt::runtime(kTripleIdInManyNovels), triple_id));
  return novels.front();
}

}  // namespace

http::RouteGroup build_knowledge_graph_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/knowledge-graph");
  // Declared on the group so that both by-number routes share it; chapter 0 is refused before any
  // lookup.
  group.path_param("chapter_number", integer().ge(1));

  group.get("/novels/{novel_id}/chapters/by-number/{chapter_number}/inference-evidence",
            [](http::Request& request) {
              return with_failure_text("加载本章推断证据失败:", [&] {
                GraphScope scope;
                const std::string novel_id = request.path_text("novel_id");
                const int number = static_cast<int>(request.path_int("chapter_number"));
                // The client speaks of chapter numbers, while inference evidence is kept by story
                // node, so the number has to be translated first.
                const auto node_id =
                    scope.knowledge().find_story_node_id_for_chapter_number(novel_id, number);
                ordered_json data = ordered_json::object();
                // A chapter without a node is a normal state when reading: the answer is still a
                // success, with a null node id, an empty fact list and a hint on what to set up.
                if (!node_id) {
                  data["story_node_id"] = nullptr;
                  data["chapter_number"] = number;
                  data["facts"] = ordered_json::array();
                  data["hint"] = kNoChapterNodeHint;
                  return http::Response::json(graph_success(std::move(data)));
                }
                data["story_node_id"] = *node_id;
                data["chapter_number"] = number;
                data["facts"] = ordered_json::array();
                for (const auto& entry :
                     scope.knowledge().list_chapter_inference_evidence(novel_id, *node_id)) {
                  data["facts"].push_back(ordered_json(entry));
                }
                return http::Response::json(graph_success(std::move(data)));
              });
            });

  group.delete_("/novels/{novel_id}/chapters/by-number/{chapter_number}/inference",
                [](http::Request& request) {
                  return with_failure_text("撤销本章推断失败:", [&] {
                    GraphScope scope;
                    const std::string novel_id = request.path_text("novel_id");
                    const int number = static_cast<int>(request.path_int("chapter_number"));
                    const auto node_id =
                        scope.knowledge().find_story_node_id_for_chapter_number(novel_id, number);
                    // Unlike the evidence route, this one treats a missing node as an error,
                    // because without a node id there is nothing to revoke by.
                    if (!node_id) {
                      // There is no node id to name, so the error is given a made-up one: novel
                      // "n1" and chapter 3 read "n1/chapter-3".
                      throw domain::EntityNotFoundError(
                          "StoryNode", novel_id + "/chapter-" + std::to_string(number),
                          kNoChapterNodeToRevoke);
                    }
                    auto revoked = scope.knowledge().revoke_chapter_inference_for_story_node(
                        novel_id, *node_id);
                    // Reported only after the rows have changed, so that whoever reacts does not
                    // read the old ones. The whole novel is named because this handler does not
                    // single out the ids of the revoked triples.
                    application::report_novel_facts_changed(novel_id);
                    return http::Response::json(graph_success(ordered_json(std::move(revoked))));
                  });
                });

  group.delete_("/novels/{novel_id}/inferred-triples/{triple_id}", [](http::Request& request) {
    return with_failure_text("撤销推断失败:", [&] {
      GraphScope scope;
      // The store tells its outcome as text. The two refusals are recognised below, and any other
      // text counts as a successful delete, so a new kind of refusal would need its own branch
      // here.
      const std::string outcome = scope.knowledge().try_delete_chapter_inferred_triple(
          request.path_text("novel_id"), request.path_text("triple_id"));
      if (outcome == "not_found") {
        throw domain::EntityNotFoundError("Triple", request.path_text("triple_id"), kTripleMissing);
      }
      // Refuses a triple that exists but did not come from chapter inference; this route is not a
      // general delete.
      if (outcome == "not_inferred") throw http::HttpError(400, kOnlyInferredRevocable);
      // Reached only when the triple was deleted, and since just one changed, its id is reported
      // instead of the whole novel.
      application::report_facts_changed(request.path_text("novel_id"),
                                        {request.path_text("triple_id")});
      return http::Response::json(message("已撤销该条推断"));
    });
  });

  group
      .post("/novels/{novel_id}/infer",
            [](http::Request& request) {
              return with_failure_text("推断知识图谱失败:", [&] {
                GraphScope scope;
                // The service's own result goes out unchanged as the data, unlike the chapter
                // route below, which builds its answer from the returned triples.
                return http::Response::json(
                    graph_success(scope.graph.infer_from_novel(request.path_text("novel_id"))));
              });
            })
      .runs_long();

  group
      .post("/chapters/{chapter_id}/infer",
            [](http::Request& request) {
              return with_failure_text("推断章节知识图谱失败:", [&] {
                GraphScope scope;
                const std::string chapter_id = request.path_text("chapter_id");
                // The chapter is compared with a book only when the request names one; otherwise
                // the chapter id alone decides.
                if (named_book(request))
                  refuse_other_book(request, book_of_chapter(chapter_id), "Chapter", chapter_id,
                                    "章节不存在");
                const auto triples = scope.graph.infer_from_chapter(chapter_id);
                return http::Response::json(
                    graph_success(ordered_json{{"chapter_id", chapter_id},
                                               {"inferred_triples", triples.size()},
                                               {"triples", triple_list(triples)}}));
              });
            })
      .query("novel_id", string().optional())
      .runs_long();

  group
      .get("/novels/{novel_id}/triples",
           [](http::Request& request) {
             return with_failure_text("获取三元组失败:", [&] {
               GraphScope scope;
               const auto source = request.query_text("source_type");
               const double min_confidence = request.query_number("min_confidence").value_or(0.0);
               ordered_json items = ordered_json::array();
               // The novel's triples are all loaded and then filtered in memory, so the cost
               // follows the size of the novel and not the number of matches.
               for (const auto& triple :
                    scope.triples.get_by_novel_sync(request.path_text("novel_id"))) {
                 // The filter is an exact text comparison. An unknown source is not an error; it
                 // simply matches nothing and gives an empty list.
                 if (source && std::string(domain::bible::to_text(triple.source_type)) != *source)
                   continue;
                 // A minimum of 0, the default, switches this test off. Otherwise the bound is
                 // inclusive: with 0.6, a triple at 0.6 stays and one at 0.59 is skipped.
                 if (min_confidence > 0 && triple.confidence < min_confidence) continue;
                 items.push_back(list_item(triple));
               }
               // The total counts what is left after filtering, not all triples of the novel.
               return http::Response::json(
                   graph_success(ordered_json{{"total", items.size()}, {"triples", items}}));
             });
           })
      .query("source_type", string().optional())
      .query("min_confidence", number().ge(0.0).le(1.0).default_value(0.0));

  group
      .get("/chapters/{chapter_id}/triples",
           [](http::Request& request) {
             return with_failure_text("获取章节三元组失败:", [&] {
               GraphScope scope;
               const std::string chapter_id = request.path_text("chapter_id");
               if (named_book(request))
                 refuse_other_book(request, book_of_chapter(chapter_id), "Chapter", chapter_id,
                                   "章节不存在");
               const auto triples = scope.triples.get_by_chapter(chapter_id);
               return http::Response::json(
                   graph_success(ordered_json{{"chapter_id", chapter_id},
                                              {"total", triples.size()},
                                              {"triples", triple_list(triples)}}));
             });
           })
      .query("novel_id", string().optional());

  group
      .post("/triples/{triple_id}/confirm",
            [](http::Request& request) {
              return with_failure_text("确认三元组失败:", [&] {
                GraphScope scope;
                const std::string triple_id = request.path_text("triple_id");
                // The lookup uses both the book and the id, because the same triple id may occur
                // in several books.
                auto triple =
                    scope.triples.get_by_id(triple_novel(scope, request, triple_id), triple_id);
                if (!triple) throw domain::EntityNotFoundError("Triple", triple_id, kTripleMissing);
                // Changes only the loaded object; the update on the next line is what stores it,
                // and the answer is built from what the update returns.
                triple->confirm();
                auto confirmed = scope.triples.update(*triple).to_dict();
                // Comes after the update, so that the index is not told of a change which failed
                // to be stored.
                application::report_facts_changed(triple->novel_id, {triple->id});
                return http::Response::json(graph_success(std::move(confirmed)));
              });
            })
      .query("novel_id", string().optional());

  group
      .patch("/novels/{novel_id}/triples/{triple_id}/star",
             [](http::Request& request) {
               GraphScope scope;
               const std::string triple_id = request.path_text("triple_id");
               // The schema below gives this field no default and lets only true or false through,
               // so get<bool> meets a real boolean.
               const bool starred = request.json()["starred"].get<bool>();
               // A false result means that no such triple was found in this novel, whether the
               // mark was to be set or removed.
               if (!scope.triples.star_triple_sync(request.path_text("novel_id"), triple_id,
                                                   starred)) {
                 throw domain::EntityNotFoundError("Triple", triple_id, kTripleMissing);
               }
               return http::Response::json(
                   ordered_json{{"success", true}, {"triple_id", triple_id}, {"starred", starred}});
             })
      .body(object("StarTripleRequest", {{"starred", strict_boolean()}}));

  group
      .delete_("/triples/{triple_id}",
               [](http::Request& request) {
                 return with_failure_text("删除三元组失败:", [&] {
                   GraphScope scope;
                   const std::string triple_id = request.path_text("triple_id");
                   // Worked out before the delete and kept for the vector removal: once the row is
                   // gone, triple_novel could no longer find the book from the id alone.
                   const std::string novel_id = triple_novel(scope, request, triple_id);
                   if (!scope.triples.delete_triple_sync(novel_id, triple_id)) {
                     throw domain::EntityNotFoundError("Triple", triple_id, kTripleMissing);
                   }
                   // Runs only after the row has really been deleted, so a triple that was not
                   // found never costs a vector.
                   forget_triple_vector(novel_id, triple_id);
                   return http::Response::json(message("删除成功"));
                 });
               })
      .query("novel_id", string().optional());

  group
      .get("/elements/{element_type}/{element_id}/relations",
           [](http::Request& request) {
             return with_failure_text("获取元素关系失败:", [&] {
               GraphScope scope;
               const std::string type = request.path_text("element_type");
               const std::string element_id = request.path_text("element_id");
               // The path names no novel, and the lookups are per novel: the book
               // comes in the query, and without one they find nothing.
               const std::string book = named_book(request).value_or("");
               // A triple that links the element to itself is found by both lookups. It then
               // appears in both lists and adds 2 to the total.
               const auto as_subject = scope.triples.get_by_subject(book, type, element_id);
               const auto as_object = scope.triples.get_by_object(book, type, element_id);
               return http::Response::json(
                   graph_success(ordered_json{{"element_type", type},
                                              {"element_id", element_id},
                                              {"as_subject", triple_list(as_subject)},
                                              {"as_object", triple_list(as_object)},
                                              {"total", as_subject.size() + as_object.size()}}));
             });
           })
      .query("novel_id", string().optional());

  group.get("/novels/{novel_id}/statistics", [](http::Request& request) {
    return with_failure_text("获取统计信息失败:", [&] {
      GraphScope scope;
      const auto triples = scope.triples.get_by_novel_sync(request.path_text("novel_id"));
      ordered_json sources = ordered_json::object();
      ordered_json predicates = ordered_json::object();
      int high = 0, medium = 0, low = 0;
      for (const auto& triple : triples) {
        const std::string source(domain::bible::to_text(triple.source_type));
        // A source seen for the first time starts from 0 and becomes 1. Sources that do not occur
        // are absent from the result and not listed as 0, and the keys keep the order in which
        // they were first met.
        sources[source] = sources.value(source, 0) + 1;
        predicates[triple.predicate] = predicates.value(triple.predicate, 0) + 1;
        // The lower bounds are inclusive: 0.8 is high, 0.79 and 0.6 are medium, and 0.59 is low.
        // Each triple falls into exactly one band, so the three counts add up to total_triples.
        if (triple.confidence >= 0.8) {
          ++high;
        } else if (triple.confidence >= 0.6) {
          ++medium;
        } else {
          ++low;
        }
      }
      return http::Response::json(graph_success(
          ordered_json{{"total_triples", triples.size()},
                       {"source_distribution", sources},
                       {"confidence_distribution",
                        ordered_json{{"high", high}, {"medium", medium}, {"low", low}}},
                       {"predicate_distribution", predicates}}));
    });
  });

  group
      .post("/novels/{novel_id}/index",
            [](http::Request& request) {
              // Comes before require_index, so an unusable id is refused as such even while the
              // index is switched off.
              require_indexable_novel_id(request.path_text("novel_id"));
              auto index = require_index();
              return with_failure_text("索引三元组失败:", [&] {
                GraphScope scope;
                const std::string novel_id = request.path_text("novel_id");
                // The same records the background sync keeps, so neither undoes the other.
                const auto triples = persistence::list_facts_for_index(persistence::get_database(),
                                                                       novel_id, std::nullopt);
                // Having no facts is a success with a count of 0. The batch call is skipped, and
                // this answer carries no total_triples.
                if (triples.empty()) {
                  return http::Response::json(
                      ordered_json{{"success", true},
                                   {"message", "没有需要索引的三元组"},
                                   {"data", ordered_json{{"indexed_count", 0}}}});
                }
                std::vector<nlohmann::json> records;
                records.reserve(triples.size());
                for (const auto& triple : triples)
                  records.push_back(application::triple_index_record(triple));
                // The count comes from the index and not from the number of records sent, which is
                // why the answer gives both: 10 facts of which 8 were indexed read as a total of
                // 10 and an indexed count of 8.
                const int indexed = index->index_triples_batch(novel_id, records);
                return http::Response::json(ordered_json{
                    {"success", true},
                    {"message", "成功索引 " + std::to_string(indexed) + " 个三元组"},
                    {"data",
                     ordered_json{{"total_triples", triples.size()}, {"indexed_count", indexed}}}});
              });
            })
      .runs_long();

  group
      .post("/novels/{novel_id}/search",
            [](http::Request& request) {
              // The same order as in the index route: first the novel id, then the availability of
              // the index.
              require_indexable_novel_id(request.path_text("novel_id"));
              auto index = require_index();
              return with_failure_text("语义检索失败:", [&] {
                // The fallbacks of 10 hits and a score of 0.5 repeat the defaults declared on the
                // route below, so both places must change together. By the formula in the next
                // comment, a distance of 1 scores exactly 0.5 and a distance of 2 scores 0.2,
                // which is under the default limit.
                const std::string query = request.query_text("query").value_or("");
                // Scores as the store gives them (1 / (1 + d²) for the embedded store).
                const auto hits =
                    index->search_triples(request.path_text("novel_id"), query,
                                          static_cast<int>(request.query_int("limit").value_or(10)),
                                          request.query_number("min_score").value_or(0.5));
                ordered_json results = ordered_json::array();
                for (const auto& hit : hits) {
                  const ordered_json payload(hit.payload);
                  // The id given out is that of the triple, taken from the payload stored with the
                  // vector. A payload without one yields null instead of an error.
                  results.push_back(ordered_json{{"id", payload.value("triple_id", ordered_json())},
                                                 {"score", hit.score},
                                                 {"payload", payload}});
                }
                // The total is the number of hits returned after the limit and the minimum score
                // were passed to the index, so it does not tell how many further matches exist.
                return http::Response::json(graph_success(ordered_json{
                    {"query", query}, {"total", results.size()}, {"results", results}}));
              });
            })
      .query("query", string())
      .query("limit", integer().default_value(10))
      .query("min_score", number().default_value(0.5));
  return group;
}

}  // namespace vellumor::interfaces
