// Storylines and the plot arc of a book. Reads answer from the shared state
// and, when it holds nothing for the book yet (no worker has loaded it),
// from the database; every write reloads the book's shared copy at once, so
// a read after a write sees it.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "domain/storyline/storyline_graph.h"
#include "domain/storyline/storyline_manager.h"
#include "domain/tension/plot_arc_repository.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/query/query_service.h"
#include "interfaces/api/generation/chapter_generation_routes.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

auto storyline_routes_log() { return logging::get_logger("api.generation"); }

// ---- request models ----

const Schema& create_storyline_request() {
  // Null as the default makes an omitted field and an explicit null look alike to the handler,
  // which reads these fields through body_text. The schemas are function-local statics, built on
  // the first call and then shared by reference.
  static const Schema kText = string().nullable().default_value(nullptr);
  static const Schema kSchema =
      object("CreateStorylineRequest", {
                                           {"storyline_type", string()},
                                           {"estimated_chapter_start", integer().gt(0)},
                                           {"estimated_chapter_end", integer().gt(0)},
                                           {"name", kText},
                                           {"description", kText},
                                           {"role", kText},
                                           {"parent_id", kText},
                                           {"chapter_weight", number().default_value(1.0)},
                                       });
  return kSchema;
}

const Schema& update_storyline_request() {
  // Null means "leave as stored" in an update, so a field can't be set to null through this route.
  // An empty name or description is still a value and does overwrite.
  static const Schema kText = string().nullable().default_value(nullptr);
  static const Schema kChapter = integer().gt(0).nullable().default_value(nullptr);
  // The role, the parent and the chapter weight are not part of an update; update_storyline keeps
  // the stored values for them.
  static const Schema kSchema =
      object("UpdateStorylineRequest", {
                                           {"storyline_type", kText},
                                           {"status", kText},
                                           {"name", kText},
                                           {"description", kText},
                                           {"estimated_chapter_start", kChapter},
                                           {"estimated_chapter_end", kChapter},
                                       });
  return kSchema;
}

const Schema& plot_arc_request() {
  // The type is a free string here and is matched against the enumeration only in
  // create_or_update_plot_arc, whereas the tension is already held to 1 to 4. The "rising" default
  // equals the fallback get_plot_arc uses for stored points.
  static const Schema kPoint =
      object("PlotPointRequest", {
                                     {"chapter_number", integer().gt(0)},
                                     {"tension", integer().ge(1).le(4)},
                                     {"description", string()},
                                     {"point_type", string().default_value("rising")},
                                 });
  static const Schema kSchema = object("CreatePlotArcRequest", {{"key_points", list(kPoint)}});
  return kSchema;
}

// ---- records of the shared state ----

long long int_or(const Json& record, const char* key, long long fallback) {
  // A value of the wrong type counts as missing: the string "5" gives the fallback, not 5. A
  // fractional number passes the test and is truncated, so 3.7 becomes 3.
  const auto found = record.find(key);
  return found != record.end() && found->is_number() ? found->get<long long>() : fallback;
}

// Gives the fallback for a missing key, a null or a non-string value, but returns a stored empty
// string as it is. Callers therefore see "" rather than their default when the record holds "".
std::string text_or(const Json& record, const char* key, const char* fallback) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string(fallback);
}

// Returns a copy, not a reference into the record, so the caller may loop over the result
// directly: a range-for keeps the temporary alive until the loop ends.
Json list_or_empty(const Json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_array() ? *found : Json::array();
}

// Fills every key whatever the record lacks, so clients get the same milestone shape here as from
// storyline_json. The contents of the two lists are passed on unchecked; only their being arrays
// is tested.
Json milestone_from_record(const Json& record) {
  return Json{{"order", int_or(record, "order", 0)},
              {"title", text_or(record, "title", "")},
              {"description", text_or(record, "description", "")},
              {"target_chapter_start", int_or(record, "target_chapter_start", 1)},
              {"target_chapter_end", int_or(record, "target_chapter_end", 1)},
              {"prerequisites", list_or_empty(record, "prerequisites")},
              {"triggers", list_or_empty(record, "triggers")}};
}

// Turns a loosely typed shared record into the full client shape, replacing missing or mistyped
// fields with defaults. Without progress the same keys are still present but hold empty or zero
// values, which keeps the graph answer small without changing its shape. A record with no chapter
// range comes out as chapters 1 to 10.
Json storyline_from_record(const Json& record, bool with_progress) {
  Json milestones = Json::array();
  if (with_progress) {
    // Entries that are not objects are dropped, so the answer can hold fewer milestones than the
    // record. The current milestone index is passed through and not adjusted for dropped entries.
    for (const auto& milestone : list_or_empty(record, "milestones")) {
      if (milestone.is_object()) milestones.push_back(milestone_from_record(milestone));
    }
  }
  // These two are read by hand because the helpers don't fit: the parent must fall back to null
  // rather than to a text, and the weight must keep its fraction, which int_or would cut off. The
  // weight's fallback of 1.0 is also the default of the create request.
  const auto parent = record.find("parent_id");
  const auto weight = record.find("chapter_weight");
  return Json{
      {"id", text_or(record, "id", "")},
      {"storyline_type", text_or(record, "storyline_type", "main")},
      {"status", text_or(record, "status", "active")},
      {"estimated_chapter_start", int_or(record, "estimated_chapter_start", 1)},
      {"estimated_chapter_end", int_or(record, "estimated_chapter_end", 10)},
      {"name", text_or(record, "name", "")},
      {"description", text_or(record, "description", "")},
      {"progress_summary", with_progress ? text_or(record, "progress_summary", "") : std::string()},
      {"milestones", std::move(milestones)},
      {"current_milestone_index", with_progress ? int_or(record, "current_milestone_index", 0) : 0},
      {"last_active_chapter", with_progress ? int_or(record, "last_active_chapter", 0) : 0},
      {"role", text_or(record, "role", "main")},
      {"parent_id", parent != record.end() && parent->is_string() ? *parent : Json(nullptr)},
      {"chapter_weight",
       weight != record.end() && weight->is_number() ? weight->get<double>() : 1.0}};
}

// The shared entries; a book the shared state holds nothing for yet is read
// from the database by the query service.
Json storyline_records(const std::string& novel_id) {
  return runtime::get_query_service()->get_storylines(novel_id);
}

std::optional<Json> plot_arc_record(const std::string& novel_id) {
  auto record = runtime::get_query_service()->get_plot_arc(novel_id);
  // A record that isn't an object is reported as no arc at all, so get_plot_arc answers "not
  // found" instead of building an arc out of defaults.
  if (record && !record->is_object()) return std::nullopt;
  return record;
}

// ---- entities ----

Json storyline_json(const domain::Storyline& storyline) {
  // Used for the answers of the write routes, built from the entity just saved. Its keys must stay
  // in step with storyline_from_record, which serves the same storyline from the shared state; a
  // field added to one belongs in the other too.
  Json milestones = Json::array();
  for (const auto& milestone : storyline.milestones) {
    milestones.push_back(Json{{"order", milestone.order()},
                              {"title", milestone.title()},
                              {"description", milestone.description()},
                              {"target_chapter_start", milestone.target_chapter_start()},
                              {"target_chapter_end", milestone.target_chapter_end()},
                              {"prerequisites", milestone.prerequisites()},
                              {"triggers", milestone.triggers()}});
  }
  return Json{{"id", storyline.id()},
              {"storyline_type", domain::to_text(storyline.storyline_type)},
              {"status", domain::to_text(storyline.status)},
              {"estimated_chapter_start", storyline.estimated_chapter_start},
              {"estimated_chapter_end", storyline.estimated_chapter_end},
              {"name", storyline.name},
              {"description", storyline.description},
              {"progress_summary", storyline.progress_summary},
              {"milestones", std::move(milestones)},
              {"current_milestone_index", storyline.current_milestone_index},
              {"last_active_chapter", storyline.last_active_chapter},
              {"role", domain::to_text(storyline.role)},
              {"parent_id", storyline.parent_id ? Json(*storyline.parent_id) : Json(nullptr)},
              {"chapter_weight", storyline.chapter_weight}};
}

// Folds an absent key and a null into "not given", while an empty string stays a given value. The
// type isn't tested: a non-string would make get throw, so the key must be declared as text in the
// request schema.
std::optional<std::string> body_text(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

// An unknown role is quietly taken as the main role, unlike an unknown storyline type or status,
// whose refusal reaches the client as a 400. The catch has to sit here, because storyline_write
// would otherwise turn the same exception into that 400.
domain::StorylineRole role_or_main(const std::optional<std::string>& role) {
  if (!role || role->empty()) return domain::StorylineRole::kMain;
  try {
    return domain::storyline_role_from_text(*role);
  } catch (const std::invalid_argument&) {
    return domain::StorylineRole::kMain;
  }
}

// Runs a storyline write: refusals of an enumeration or the entity are 400
// with their text, anything else 500 with the route's prefix.
template <typename Work>
http::Response storyline_write(const char* failure_prefix, Work work) {
  try {
    // The work runs at once, inside this call, so the handlers' lambdas can safely capture their
    // locals by reference.
    return work();
  } catch (const http::HttpError&) {
    // The two rethrows must stay ahead of the general handler, so that a status already chosen and
    // a "not found" pass through unchanged instead of being reworded as a 500. For the same reason
    // invalid_argument comes before its base, std::exception.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::invalid_argument& error) {
    throw http::HttpError(400, vellumor::text::error_text(error));
  } catch (const std::exception& error) {
    throw http::HttpError(500, failure_prefix + std::string(vellumor::text::error_text(error)));
  }
}

// Loads a storyline for update_storyline and delete_storyline by its id alone, then compares its
// book with the one in the path. A storyline of another book gets the same error as one that
// doesn't exist, so the answer doesn't reveal that the id is in use elsewhere.
domain::Storyline owned_storyline(domain::StorylineManager& manager, const std::string& novel_id,
                                  const std::string& storyline_id) {
  auto storyline = manager.repository().get_by_id(storyline_id);
  if (!storyline || storyline->novel_id.value() != novel_id) {
    throw domain::EntityNotFoundError("Storyline", storyline_id);
  }
  // The optional is local and about to go, so its content is moved out rather than copied; the
  // caller owns an independent entity, and changes to it aren't stored until it is saved.
  return std::move(*storyline);
}

// ---- handlers ----

http::Response get_storylines(http::Request& request) {
  // The whole read sits in the try, so any standard exception, from the query or from building the
  // answer, becomes a 500 with its text. There is no check that the book exists: if the query
  // yields no records, the answer is an empty array.
  try {
    Json answer = Json::array();
    for (const auto& record : storyline_records(request.path_text("novel_id"))) {
      if (record.is_object())
        answer.push_back(storyline_from_record(record, /*with_progress=*/true));
    }
    return http::Response::json(answer);
  } catch (const std::exception& error) {
    throw http::HttpError(
        500, "读取故事线失败（" + vellumor::text::error_text(error) + "），请稍后重试");
  }
}

http::Response get_storyline_graph_data(http::Request& request) {
  try {
    Json storylines = Json::array();
    std::vector<domain::StorylineSpan> spans;
    for (const auto& record : storyline_records(request.path_text("novel_id"))) {
      // Skipped here, a record is missing from both the storylines and the spans, so the graph
      // never names a storyline the answer doesn't list.
      if (!record.is_object()) continue;
      Json storyline = storyline_from_record(record, /*with_progress=*/false);
      // The span is read from the normalised storyline, not from the raw record, so the graph is
      // computed on the same ranges the client is shown, fallbacks included. It has to be taken
      // before the move below, which leaves the storyline without its fields.
      spans.push_back(domain::StorylineSpan{storyline["id"].get<std::string>(),
                                            storyline["estimated_chapter_start"].get<long long>(),
                                            storyline["estimated_chapter_end"].get<long long>()});
      storylines.push_back(std::move(storyline));
    }
    const domain::StorylineGraph graph = domain::compute_storyline_graph(spans);
    Json merge_points = Json::array();
    for (const auto& point : graph.merge_points) {
      merge_points.push_back(Json{{"chapter_number", point.chapter_number},
                                  {"storyline_ids", point.storyline_ids},
                                  {"merge_type", point.merge_type},
                                  {"description", point.description}});
    }
    return http::Response::json(Json{{"storylines", std::move(storylines)},
                                     {"merge_points", std::move(merge_points)},
                                     {"total_chapters", graph.total_chapters}});
  } catch (const std::exception& error) {
    VLOG_ERROR(storyline_routes_log(), "get_storyline_graph_data failed: {}",
               vellumor::text::error_text(error));
    throw http::HttpError(
        500, "读取故事线图失败（" + vellumor::text::error_text(error) + "），请稍后重试");
  }
}

http::Response create_storyline(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const Json& body = request.json();
  return storyline_write("Failed to create storyline: ", [&] {
    // The book and the parent are checked before the manager is asked to create anything, so a
    // refusal at this stage leaves no storyline behind.
    persistence::require_book(persistence::get_database(), novel_id);
    // An absent, null or empty parent skips the lookup. Any other id has to belong to a storyline
    // of this same book, which prevents a link across books.
    if (const auto parent = body_text(body, "parent_id"); parent && !parent->empty()) {
      persistence::require_row_in_book(persistence::get_database(),
                                       persistence::BookRow::kStoryline, novel_id, *parent);
    }
    const auto manager = providers::get_storyline_manager();
    // The texts are converted while the arguments are built, so an unknown type stops the request
    // before the manager is called. A null name or description becomes an empty string and both
    // lose surrounding whitespace. The weight is indexed without a presence test, relying on the
    // schema's default.
    const auto storyline = manager->create_storyline(
        domain::NovelId(novel_id),
        domain::storyline_type_from_text(body["storyline_type"].get<std::string>()),
        body["estimated_chapter_start"].get<int>(), body["estimated_chapter_end"].get<int>(),
        text::strip(body_text(body, "name").value_or("")),
        text::strip(body_text(body, "description").value_or("")),
        role_or_main(body_text(body, "role")), body_text(body, "parent_id"),
        body["chapter_weight"].get<double>());
    // Runs after the storyline has been created, since a reload any earlier would publish the book
    // without it.
    runtime::refresh_narrative_contract_in_shared_state(novel_id);
    return http::Response::json(storyline_json(storyline), 201);
  });
}

http::Response update_storyline(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const Json& body = request.json();
  return storyline_write("Failed to update storyline: ", [&] {
    const auto manager = providers::get_storyline_manager();
    // From here on the changes go to a local copy and are written by the one save below. A valid
    // new type followed by an unknown status therefore stores neither.
    auto storyline = owned_storyline(*manager, novel_id, request.path_text("storyline_id"));
    if (auto type = body_text(body, "storyline_type"))
      storyline.storyline_type = domain::storyline_type_from_text(*type);
    // The chapters are indexed directly, without a presence test; this works because the schema
    // gives them a null default. A key dropped from the schema must be dropped here as well, since
    // indexing a const object with a missing key is undefined.
    if (!body["estimated_chapter_start"].is_null())
      storyline.estimated_chapter_start = body["estimated_chapter_start"].get<int>();
    if (!body["estimated_chapter_end"].is_null())
      storyline.estimated_chapter_end = body["estimated_chapter_end"].get<int>();
    if (auto status = body_text(body, "status"))
      storyline.status = domain::storyline_status_from_text(*status);
    // A name of only spaces is stripped to "" and so clears the stored name, whereas null leaves
    // it alone. The description behaves the same way.
    if (auto name = body_text(body, "name")) storyline.name = text::strip(*name);
    if (auto description = body_text(body, "description"))
      storyline.description = text::strip(*description);
    manager->repository().save(storyline);
    runtime::refresh_narrative_contract_in_shared_state(novel_id);
    return http::Response::json(storyline_json(storyline));
  });
}

http::Response delete_storyline(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  // Has its own handlers instead of storyline_write because no client text is converted here: an
  // invalid_argument would not come from a bad request body, so it ends as a 500 like other
  // failures.
  try {
    const auto manager = providers::get_storyline_manager();
    // The delete below takes only an id and no book, so this load is what ties the deletion to the
    // book in the path. It also makes a second delete of the same storyline answer "not found".
    const auto storyline = owned_storyline(*manager, novel_id, request.path_text("storyline_id"));
    manager->repository().delete_(storyline.id());
    runtime::refresh_narrative_contract_in_shared_state(novel_id);
    return http::Response::empty(204);
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    throw http::HttpError(
        500, "删除故事线失败（" + vellumor::text::error_text(error) + "），故事线仍在，请稍后重试");
  }
}

// Shared by the read and the write route so that both return a point in the same shape. The
// tension is its number, not a level name.
Json plot_point_json(long long chapter, long long tension, std::string description,
                     std::string point_type) {
  return Json{{"chapter_number", chapter},
              {"tension", tension},
              {"description", std::move(description)},
              {"point_type", std::move(point_type)}};
}

http::Response get_plot_arc(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  // Declared outside the try so that the "not found" below is thrown after it. Inside, the general
  // handler could catch it and report a missing arc as a 500.
  std::optional<Json> record;
  try {
    record = plot_arc_record(novel_id);
  } catch (const std::exception& error) {
    throw http::HttpError(500, std::string("读取情节弧失败：") + vellumor::text::error_text(error));
  }
  if (!record)
    throw domain::EntityNotFoundError("PlotArc", novel_id,
                                      "小说“" + novel_id + "”还没有情节弧，请先创建情节弧后再试");
  Json points = Json::array();
  for (const auto& point : list_or_empty(*record, "key_points")) {
    if (!point.is_object()) continue;
    // A point with missing fields is still shown: an empty object comes out as chapter 1, tension
    // 2, no description and type "rising".
    points.push_back(plot_point_json(int_or(point, "chapter_number", 1),
                                     int_or(point, "tension", 2), text_or(point, "description", ""),
                                     text_or(point, "point_type", "rising")));
  }
  const std::string id = text_or(*record, "id", "");
  // The fallback repeats the id that create_or_update_plot_arc gives a new arc, so a record
  // without an id for book "n7" answers as "n7-arc" in both routes. The two must change together.
  return http::Response::json(Json{{"id", id.empty() ? novel_id + "-arc" : id},
                                   {"novel_id", novel_id},
                                   {"key_points", std::move(points)}});
}

http::Response create_or_update_plot_arc(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  return storyline_write("保存情节弧失败：", [&] {
    persistence::require_book(persistence::get_database(), novel_id);
    const auto repository = providers::get_plot_arc_repository();
    const domain::NovelId novel(novel_id);
    // An existing arc is reused and keeps its id; the derived id is only for a book's first arc.
    // The argument of value_or is built either way and discarded when an arc was found.
    domain::PlotArc arc =
        repository->get_by_novel_id(novel).value_or(domain::PlotArc(novel_id + "-arc", novel));
    // The request replaces the points as a whole instead of merging them: a stored point that
    // isn't sent again is gone after the save.
    arc.key_points.clear();
    for (const auto& point : request.json()["key_points"]) {
      // Each point is converted while only the in-memory arc has been changed. If the third of
      // five points has an unknown type, the exception leaves before the save and the stored arc
      // keeps its old points.
      arc.add_plot_point(domain::PlotPoint(
          point["chapter_number"].get<int>(),
          domain::plot_point_type_from_text(point["point_type"].get<std::string>()),
          point["description"].get<std::string>(),
          domain::tension_level_from_number(point["tension"].get<int>())));
    }
    repository->save(arc);
    // Publish the stored arc so the read route shows it at once.
    runtime::refresh_plot_arc_in_shared_state(novel_id);
    // Built from the entity rather than from the request, so the answer shows the points as the
    // arc holds them after conversion. Creating and replacing are answered alike, without the 201
    // that create_storyline uses.
    Json points = Json::array();
    for (const auto& point : arc.key_points) {
      points.push_back(
          plot_point_json(point.chapter_number(), domain::tension_level_number(point.tension()),
                          point.description(), std::string(domain::to_text(point.point_type()))));
    }
    return http::Response::json(
        Json{{"id", arc.id()}, {"novel_id", novel_id}, {"key_points", std::move(points)}});
  });
}

}  // namespace

// Binds the handlers to paths below the group's own prefix. The placeholder names must match the
// keys the handlers pass to path_text, and each route whose handler reads a body needs its schema
// attached here, because the handlers rely on its types and defaults. The graph-data path can't
// collide with a storyline id, as the id path is registered for PUT and DELETE only.
void add_storyline_routes(http::RouteGroup& group) {
  group.get("/{novel_id}/storylines", get_storylines);
  group.get("/{novel_id}/storylines/graph-data", get_storyline_graph_data);
  group.post("/{novel_id}/storylines", create_storyline).body(create_storyline_request());
  group.put("/{novel_id}/storylines/{storyline_id}", update_storyline)
      .body(update_storyline_request());
  group.delete_("/{novel_id}/storylines/{storyline_id}", delete_storyline);
  group.get("/{novel_id}/plot-arc", get_plot_arc);
  group.post("/{novel_id}/plot-arc", create_or_update_plot_arc).body(plot_arc_request());
}

}  // namespace vellumor::interfaces
