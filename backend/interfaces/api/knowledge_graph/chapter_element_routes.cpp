/*
 * Manages the links between a chapter and the story elements it uses, and finds the chapters that
 * use a given element. Schemas check the enumerated texts first, so the handlers parse them again
 * without expecting a failure. Handlers with a chapter in their path compare it with the book the
 * request names, and every handler works through an ElementScope over the shared database. Adding
 * and replacing links wait for the write and only then run inference, because inference is given
 * just the chapter id and has to find the links in storage.
 */
#include "interfaces/api/knowledge_graph/chapter_element_routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/knowledge_graph/knowledge_graph_service.h"
#include "common/ids/ids.h"
#include "common/text/whole_message.h"
#include "domain/shared/clock.h"
#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "interfaces/api/knowledge_graph/route_failure.h"
#include "interfaces/api/novels/named_book.h"

namespace vellumor::interfaces {

namespace {

using nlohmann::ordered_json;
using namespace schema;

constexpr const char* kLinkExists = "该元素关联已存在";
constexpr const char* kLinkMissing = "元素关联不存在";
constexpr const char* kChapterMissing = "章节不存在";

// A chapter named by its id alone must be the named book's.
void require_chapter_of_named_book(const http::Request& request, const std::string& chapter_id) {
  // A request that names no book skips the comparison, and the chapter id is then taken as it
  // stands.
  if (named_book(request)) {
    refuse_other_book(request, book_of_chapter(chapter_id), "Chapter", chapter_id, kChapterMissing);
  }
}

// A text that must be one member of an enumeration: any other text is the
// client's mistake (422) and the answer lists the members. `parse` throws
// std::invalid_argument for a text outside the enumeration.
template <typename Parse>
Schema member_of(Parse parse, const char* refusal) {
  // The closure copies the parser and the pointer because the schema outlives this call. The
  // refusal must therefore be a string with static lifetime, such as a literal.
  return string().check([parse, refusal](const Json& value) -> std::optional<std::string> {
    try {
      // The parsed value is thrown away; all that counts is whether parsing throws. Exceptions
      // other than std::invalid_argument are not turned into a refusal.
      parse(value.get<std::string>());
      return std::nullopt;
    } catch (const std::invalid_argument&) {
      return std::string(refusal);
    }
  });
}

// An element type named in the path, the query or a link.
Schema element_type_param() {
  // This refusal and the two below list the enumeration members by hand, so a member added to an
  // enumeration has to be added to its text as well.
  return member_of(
      [](const std::string& value) { domain::element_type_from_text(value); },
      "元素类型只能是 character（角色）、location（地点）、item（物品）、organization（组织）或 "
      "event（事件），请改用其中之一");
}

Schema relation_type_param() {
  return member_of(
      [](const std::string& value) { domain::relation_type_from_text(value); },
      "关联类型只能是 "
      "appears（出场）、mentioned（提及）、scene（场景）、uses（使用）、involved（涉及）或 "
      "occurs（发生），请改用其中之一");
}

Schema importance_param() {
  return member_of([](const std::string& value) { domain::importance_from_text(value); },
                   "重要程度只能是 major（主要）、normal（一般）或 minor（次要），请改用其中之一");
}

// An omitted importance becomes "normal", so make_link can parse it without a test. The order and
// the notes have no default, and make_link checks their type before it uses them.
const Schema& element_create_schema() {
  static const Schema kSchema =
      object("ChapterElementCreate", {
                                         {"element_type", element_type_param()},
                                         {"element_id", string()},
                                         {"relation_type", relation_type_param()},
                                         {"importance", importance_param().default_value("normal")},
                                         {"appearance_order", integer().optional()},
                                         {"notes", string().optional()},
                                     });
  return kSchema;
}

// Reuses the schema of a single link for each entry. The list itself is required but may be empty.
const Schema& element_batch_schema() {
  static const Schema kSchema =
      object("ChapterElementBatchUpdate", {{"elements", list(element_create_schema())}});
  return kSchema;
}

// The repositories and inference of one request over the process's database.
struct ElementScope {
  // The order of these members matters: the repositories take the database and the graph service
  // takes the repositories, so each must be declared after what it uses.
  persistence::DatabaseConnection& db = persistence::get_database();
  persistence::SqliteChapterElementRepository elements{db};
  persistence::SqliteTripleRepository triples{db};
  persistence::SqliteStoryNodeRepository nodes{db};
  application::KnowledgeGraphService graph{triples, elements, nodes};
};

// A new link from a validated body: its enumerations were checked with it.
domain::ChapterElement make_link(const std::string& chapter_id, const ordered_json& body) {
  // The id is "elem-" followed by the first 8 hex digits of a fresh UUID. Each call makes a new
  // one, so a link sent again through the replace route gets a different id from before.
  domain::ChapterElement link(
      "elem-" + ids::uuid4_hex().substr(0, 8), chapter_id,
      domain::element_type_from_text(body["element_type"].get<std::string>()),
      body["element_id"].get<std::string>(),
      domain::relation_type_from_text(body["relation_type"].get<std::string>()),
      domain::importance_from_text(body["importance"].get<std::string>()));
  // A null order or null notes leave the link's own initial values in place.
  if (body["appearance_order"].is_number_integer())
    link.appearance_order = body["appearance_order"].get<int>();
  if (body["notes"].is_string()) link.notes = body["notes"].get<std::string>();
  // The creation time is taken from the clock here and cannot be set by the body.
  link.created_at = domain::utcnow();
  return link;
}

ordered_json success(ordered_json data) {
  return ordered_json{{"success", true}, {"data", std::move(data)}};
}

// Starts from an explicit array so that no links give [] rather than null.
ordered_json link_list(const std::vector<domain::ChapterElement>& links) {
  ordered_json list = ordered_json::array();
  for (const auto& link : links) list.push_back(link.to_dict());
  return list;
}

}  // namespace

http::RouteGroup build_chapter_element_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/chapters");

  group
      .post("/{chapter_id}/elements",
            [](http::Request& request) {
              return with_failure_text("添加元素关联失败: ", [&] {
                const std::string chapter_id = request.path_text("chapter_id");
                require_chapter_of_named_book(request, chapter_id);
                domain::ChapterElement link = make_link(chapter_id, request.json());
                ElementScope scope;
                // A link counts as a duplicate when chapter, element type, element id and relation
                // all agree. One character can thus be linked both as "appears" and as
                // "mentioned", but a second "appears" is refused even with a different importance
                // or other notes.
                if (scope.elements.exists(chapter_id, link.element_type, link.element_id,
                                          link.relation_type)) {
                  throw http::HttpError(400, kLinkExists);
                }
                // Waiting for the write matters because the inference below depends on the stored
                // link.
                scope.elements.save_and_wait(link);
                // The inferred triples are not part of the answer. An exception here comes after
                // the link has been stored.
                scope.graph.infer_from_chapter(chapter_id);
                return http::Response::json(success(link.to_dict()));
              });
            })
      .body(element_create_schema())
      .query("novel_id", string().optional());

  group
      .get("/{chapter_id}/elements",
           [](http::Request& request) {
             return with_failure_text("获取元素关联失败: ", [&] {
               ElementScope scope;
               const std::string chapter_id = request.path_text("chapter_id");
               require_chapter_of_named_book(request, chapter_id);
               // Without the parameter all links of the chapter are listed. A type that is present
               // has already passed the route's schema, so parsing it again should not throw.
               const auto type = request.query_text("element_type");
               const auto links = type ? scope.elements.get_by_chapter_and_type(
                                             chapter_id, domain::element_type_from_text(*type))
                                       : scope.elements.get_by_chapter(chapter_id);
               return http::Response::json(success(link_list(links)));
             });
           })
      .query("element_type", element_type_param().optional())
      .query("novel_id", string().optional());

  group
      .put("/{chapter_id}/elements",
           [](http::Request& request) {
             return with_failure_text("批量更新元素关联失败: ", [&] {
               const std::string chapter_id = request.path_text("chapter_id");
               require_chapter_of_named_book(request, chapter_id);
               // Every link is built before anything is written: one bad
               // link leaves the chapter as it was.
               std::vector<domain::ChapterElement> links;
               for (const auto& body : request.json()["elements"])
                 links.push_back(make_link(chapter_id, body));
               ElementScope scope;
               // Inference follows the replacement, so that it works from the new set of links and
               // not the old one.
               scope.elements.replace_chapter_links_and_wait(chapter_id, links);
               scope.graph.infer_from_chapter(chapter_id);
               // The count is the number of links sent in the request, not a number of rows
               // reported by the store.
               return http::Response::json(success(
                   ordered_json{{"updated_count", links.size()}, {"elements", link_list(links)}}));
             });
           })
      .body(element_batch_schema())
      .query("novel_id", string().optional());

  group
      .delete_(
          "/{chapter_id}/elements/{element_id}",
          [](http::Request& request) {
            return with_failure_text("删除元素关联失败: ", [&] {
              const std::string chapter_id = request.path_text("chapter_id");
              // Despite its name in the path, this is the id of the link, such as "elem-" and 8
              // digits, and not the id of the character or place it points to.
              const std::string link_id = request.path_text("element_id");
              require_chapter_of_named_book(request, chapter_id);
              ElementScope scope;
              // Only a link of the chapter the path names.
              const auto links = scope.elements.get_by_chapter(chapter_id);
              const bool of_chapter = std::any_of(
                  links.begin(), links.end(), [&](const auto& link) { return link.id == link_id; });
              // The chapter test comes first and short-circuits, so a link of another chapter is
              // never passed to the delete. A link that the delete itself does not find gets the
              // same answer.
              if (!of_chapter || !scope.elements.delete_and_wait(link_id)) {
                throw domain::EntityNotFoundError("ChapterElement", link_id, kLinkMissing);
              }
              return http::Response::json(ordered_json{{"success", true}, {"message", "删除成功"}});
            });
          })
      .query("novel_id", string().optional());

  group
      .get("/elements/{element_type}/{element_id}/chapters",
           [](http::Request& request) {
             return with_failure_text("查询元素章节失败: ", [&] {
               ElementScope scope;
               // Without a book the search covers the chapters of all novels.
               const auto book = named_book(request);
               const std::string type_text = request.path_text("element_type");
               const std::string element_id = request.path_text("element_id");
               const auto links = scope.elements.get_by_element(
                   domain::element_type_from_text(type_text), element_id);
               ordered_json chapters = ordered_json::array();
               for (const auto& link : links) {
                 const auto node = scope.nodes.get_by_id(link.chapter_id);
                 // Links whose chapter node no longer exists are left out, as are those of other
                 // books when one is named. Of three links, one without a node and one from
                 // another book, a single entry remains.
                 if (!node || (book && node->novel_id != *book)) continue;
                 // One entry is made per link, not per chapter. A character linked to the same
                 // chapter as "appears" and as "mentioned" yields two entries, and
                 // appearance_count then says 2.
                 chapters.push_back(
                     ordered_json{{"chapter", node->to_dict()}, {"relation", link.to_dict()}});
               }
               return http::Response::json(
                   success(ordered_json{{"element_type", type_text},
                                        {"element_id", element_id},
                                        {"appearance_count", chapters.size()},
                                        {"chapters", chapters}}));
             });
           })
      .path_param("element_type", element_type_param())
      .query("novel_id", string().optional());
  return group;
}

}  // namespace vellumor::interfaces
