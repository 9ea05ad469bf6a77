/*
 * Lists, creates, changes and deletes the confluence points of one novel. Schemas check the shape
 * of a body, while the handlers check what needs the domain or the database: the merge type, the
 * book, and whether the storylines belong to it. Changing and deleting both go through
 * owned_point, which ties a point to the novel in the path before anything is written. The answers
 * that carry a point share one JSON form.
 */
#include "interfaces/api/confluence/confluence_routes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"
#include "domain/shared/errors.h"
#include "domain/storyline/confluence_point.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

// Used for an absent point and for another book's point alike, so the answer does not tell the two
// apart.
constexpr const char* kPointNotFound = "汇合点不存在，可能已被删除，请刷新后重试";

const Schema& create_request() {
  // `merge_type` is plain text here; create_point checks its value, so an unknown type is refused
  // with the same message as in a change. `resolved` is not accepted, because a new point starts
  // unresolved.
  static const Schema kSchema = object(
      "ConfluencePointCreate", {
                                   {"source_storyline_id", string()},
                                   {"target_storyline_id", string()},
                                   {"target_chapter", integer().ge(1)},
                                   {"merge_type", string().default_value("absorb")},
                                   {"context_summary", string().default_value("")},
                                   {"pre_reveal_hint", string().default_value("")},
                                   {"behavior_guards", list(string()).default_value(Json::array())},
                               });
  return kSchema;
}

const Schema& update_request() {
  // Null is the default, so a field that was left out and one sent as null look the same to
  // update_point: both mean "keep the stored value".
  static const Schema kText = string().nullable().default_value(nullptr);
  static const Schema kSchema =
      object("ConfluencePointUpdate",
             {
                 {"target_chapter", integer().ge(1).nullable().default_value(nullptr)},
                 {"merge_type", kText},
                 {"context_summary", kText},
                 {"pre_reveal_hint", kText},
                 {"behavior_guards", list(string()).nullable().default_value(nullptr)},
                 {"resolved", boolean().nullable().default_value(nullptr)},
             });
  return kSchema;
}

// The comparison is exact, so "Absorb" is refused where "absorb" is accepted.
bool is_merge_type(const std::string& merge_type) {
  return std::find(domain::kValidMergeTypes.begin(), domain::kValidMergeTypes.end(), merge_type) !=
         domain::kValidMergeTypes.end();
}

// "merge_type must be one of ['intersect', 'absorb', 'reveal']".
std::string merge_type_refusal(const std::string& merge_type) {
  const std::vector<std::string_view> allowed(domain::kValidMergeTypes.begin(),
                                              domain::kValidMergeTypes.end());
  return domain::not_a_member_message(merge_type, "merge_type", allowed);
}

// List, create and update all answer through this function, so a field added here appears in the
// three of them.
Json point_json(const domain::ConfluencePoint& point) {
  return Json{{"id", point.id()},
              {"novel_id", point.novel_id},
              {"source_storyline_id", point.source_storyline_id},
              {"target_storyline_id", point.target_storyline_id},
              {"target_chapter", point.target_chapter},
              {"merge_type", point.merge_type},
              {"context_summary", point.context_summary},
              {"pre_reveal_hint", point.pre_reveal_hint},
              {"behavior_guards", point.behavior_guards},
              {"resolved", point.resolved}};
}

// Loads a point and refuses it unless it belongs to the novel in the path. The caller gets its own
// copy; changes to it reach the database when the caller saves.
domain::ConfluencePoint owned_point(persistence::SqliteConfluencePointRepository& repository,
                                    const std::string& novel_id, const std::string& point_id) {
  auto point = repository.get_by_id(point_id);
  if (!point || point->novel_id != novel_id) {
    throw domain::EntityNotFoundError("ConfluencePoint", point_id, kPointNotFound);
  }
  return std::move(*point);
}

// A point joins two storylines of its own book. A storyline id of another
// book (or of none) is the request's mistake, named with its field; stored,
// it would tie this book's plan to rows it cannot see.
void require_own_storylines(const std::string& novel_id, const Json& body) {
  // Refusals are collected rather than thrown at the first one. With both ids wrong the client
  // gets two issues, one at body.source_storyline_id and one at body.target_storyline_id, and can
  // correct them together.
  std::vector<schema::Issue> issues;
  for (const char* field : {"source_storyline_id", "target_storyline_id"}) {
    try {
      persistence::require_row_in_book(persistence::get_database(),
                                       persistence::BookRow::kStoryline, novel_id,
                                       body[field].get<std::string>());
    } catch (const domain::RowNotInBookError& refusal) {
      issues.push_back(schema::Issue{{"body", field}, text::error_text(refusal), "value_error"});
    }
  }
  if (!issues.empty()) throw http::RequestValidationError(std::move(issues));
}

http::Response list_points(http::Request& request) {
  // Starting from an array rather than a null value makes a novel without points answer [] instead
  // of null.
  Json answer = Json::array();
  for (const auto& point : providers::get_confluence_point_repository()->get_by_novel_id(
           request.path_text("novel_id"))) {
    answer.push_back(point_json(point));
  }
  return http::Response::json(answer);
}

http::Response create_point(http::Request& request) {
  const Json& body = request.json();
  const std::string merge_type = body["merge_type"].get<std::string>();
  // The merge type is checked before the book and storyline lookups, so a bad value costs no
  // database read.
  if (!is_merge_type(merge_type)) throw http::HttpError(422, merge_type_refusal(merge_type));
  // The points table holds no link to the books: a point of a book that
  // does not exist would be stored for none.
  persistence::require_book(persistence::get_database(), request.path_text("novel_id"));
  require_own_storylines(request.path_text("novel_id"), body);
  // The id is made here and not taken from the body. The point is built after the checks have
  // passed, so a refused request leaves nothing stored.
  const domain::ConfluencePoint point(
      ids::uuid4(), request.path_text("novel_id"), body["source_storyline_id"].get<std::string>(),
      body["target_storyline_id"].get<std::string>(), body["target_chapter"].get<int>(), merge_type,
      body["context_summary"].get<std::string>(), body["pre_reveal_hint"].get<std::string>(),
      body["behavior_guards"].get<std::vector<std::string>>(), /*resolved=*/false);
  providers::get_confluence_point_repository()->save(point);
  return http::Response::json(point_json(point), 201);
}

// Applies the fields that are not null to a loaded copy and saves it once. An empty string is a
// value, not an omission: "" clears the summary, null keeps it. The storyline ids cannot be
// changed here, so they are not checked again.
http::Response update_point(http::Request& request) {
  const Json& body = request.json();
  const auto repository = providers::get_confluence_point_repository();
  auto point = owned_point(*repository, request.path_text("novel_id"), request.path_text("cp_id"));
  if (!body["target_chapter"].is_null()) point.target_chapter = body["target_chapter"].get<int>();
  if (!body["merge_type"].is_null()) {
    const std::string merge_type = body["merge_type"].get<std::string>();
    // Thrown before the save, so a request with a good chapter and a bad merge type changes
    // neither.
    if (!is_merge_type(merge_type)) throw http::HttpError(422, merge_type_refusal(merge_type));
    point.merge_type = merge_type;
  }
  if (!body["context_summary"].is_null())
    point.context_summary = body["context_summary"].get<std::string>();
  if (!body["pre_reveal_hint"].is_null())
    point.pre_reveal_hint = body["pre_reveal_hint"].get<std::string>();
  if (!body["behavior_guards"].is_null())
    point.behavior_guards = body["behavior_guards"].get<std::vector<std::string>>();
  if (!body["resolved"].is_null()) point.resolved = body["resolved"].get<bool>();
  repository->save(point);
  return http::Response::json(point_json(point));
}

http::Response delete_point(http::Request& request) {
  const auto repository = providers::get_confluence_point_repository();
  // The ownership check comes before the delete, since the delete itself goes by point id and does
  // not name the novel. Deleting the same point twice ends in the not-found error the second time.
  const auto point =
      owned_point(*repository, request.path_text("novel_id"), request.path_text("cp_id"));
  repository->delete_(point.id());
  return http::Response::empty(204);
}

}  // namespace

http::RouteGroup build_confluence_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels/{novel_id}/confluence-points");
  group.get("", list_points);
  // The handlers read body fields without presence checks, so create_point and update_point depend
  // on the schemas attached here.
  group.post("", create_point).body(create_request());
  group.patch("/{cp_id}", update_point).body(update_request());
  group.delete_("/{cp_id}", delete_point);
  return group;
}

}  // namespace vellumor::interfaces
