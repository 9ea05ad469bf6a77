/*
 * Serves a novel's props and the events recorded for them. build_prop_routes ties each path to its
 * handler and declares the body schemas, whose defaults let the handlers read optional members
 * without testing that they exist. Each handler checks the novel first, and those that show or
 * change a single prop then load it through require_prop, which ties it to that novel. Changes are
 * made on a local copy and reach the store only after the checks have passed. No state is kept
 * here between requests; it all lives in the database.
 */
#include "interfaces/api/props/prop_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "application/novels/novel_service.h"
#include "application/novels/write_barrier.h"
#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/props/prop.h"
#include "domain/shared/errors.h"
#include "domain/shared/identifiers.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using namespace schema;
using Json = nlohmann::ordered_json;

// An unset value is written as null instead of being left out, so clients find the same keys in
// every answer.
Json nullable_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json nullable_int(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

// The one shape in which props leave this API, for lists, single reads, creation and patches
// alike. Category and lifecycle state go out as the domain's text forms.
Json prop_json(const domain::Prop& prop) {
  return {{"id", prop.id.value()},
          {"novel_id", prop.novel_id},
          {"name", prop.name},
          {"description", prop.description},
          {"aliases", prop.aliases},
          {"prop_category", std::string(domain::to_text(prop.category))},
          {"lifecycle_state", std::string(domain::to_text(prop.lifecycle_state))},
          {"introduced_chapter", nullable_int(prop.introduced_chapter)},
          {"resolved_chapter", nullable_int(prop.resolved_chapter)},
          {"holder_character_id", nullable_text(prop.holder_character_id)},
          {"attributes", Json(prop.attributes)},
          {"created_at", prop.created_at},
          {"updated_at", prop.updated_at}};
}

// The novel id is left out of the answer; the caller already named the novel in the path.
Json event_json(const domain::PropEvent& event) {
  return {{"id", event.id},
          {"prop_id", event.prop_id},
          {"chapter_number", event.chapter_number},
          {"event_type", std::string(domain::to_text(event.event_type))},
          {"source", std::string(domain::to_text(event.source))},
          {"description", event.description},
          {"actor_character_id", nullable_text(event.actor_character_id)},
          {"from_holder_id", nullable_text(event.from_holder_id)},
          {"to_holder_id", nullable_text(event.to_holder_id)},
          {"created_at", event.created_at}};
}

// Builds a new repository object on each call over the database from get_database, so handlers
// hold no repository between requests.
persistence::SqliteUnifiedPropRepository prop_store() {
  return persistence::SqliteUnifiedPropRepository(persistence::get_database());
}

// The next read of the author's UI must see the change.
void wait_for_writes() { application::PersistenceWriteBarrier(persistence::get_database()).wait(); }

// Shared by create and patch, so both refuse a blank name in the same words.
constexpr const char* kPropNameBlank = "道具名称不能为空，请填写名称";

void require_novel(const std::string& novel_id) {
  if (!providers::manuscript().novels().has_novel(novel_id)) throw novel_not_found(novel_id);
}

// A prop of another novel is reported exactly like a missing one, so a prop id works only under
// its own novel's path.
domain::Prop require_prop(const std::string& novel_id, const std::string& prop_id) {
  auto prop = prop_store().get(domain::PropId(prop_id));
  if (!prop || prop->novel_id != novel_id) throw domain::EntityNotFoundError("Prop", prop_id);
  return std::move(*prop);
}

// Null and empty text mean there is no holder to look up and pass. Any other id must belong to a
// character of this same novel, otherwise the request ends with 422 before anything is stored.
void check_holder(const std::string& novel_id, const Json& holder) {
  if (!holder.is_string() || holder.get<std::string>().empty()) return;
  const std::string id = holder.get<std::string>();
  if (!persistence::SqliteUnifiedCharacterRepository(persistence::get_database())
           .exists_in_novel(novel_id, id)) {
    throw http::HttpError(
        422, fmt::format("持有者角色 ID '{}' 不存在于本作 Bible，请先在世界观中创建该角色", id));
  }
}

// Expects a list of strings, as the body schemas declare; get throws on an item of another type.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> list;
  for (const auto& item : value) list.push_back(item.get<std::string>());
  return list;
}

// Runs `step`, answering a domain refusal 422 with its text.
template <typename Step>
auto refused_as_422(Step&& step) {
  try {
    return step();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& error) {
    throw http::HttpError(422, vellumor::text::error_text(error));
  }
}

// All checks and conversions come before the save, so a refused request leaves no prop behind.
http::Response create_prop(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel(novel_id);
  const Json& body = request.json();
  // The schema's minimum length of 1 still lets a name of spaces through, so blankness is tested
  // here.
  if (text::is_blank(body["name"].get<std::string>())) throw http::HttpError(422, kPropNameBlank);
  check_holder(novel_id, body["holder_character_id"]);
  domain::Prop prop(domain::PropId(ids::uuid4()), novel_id, body["name"].get<std::string>());
  prop.description = body["description"].get<std::string>();
  prop.aliases = text_list(body["aliases"]);
  // The schema accepts any string as category; the domain conversion decides which ones are known,
  // and its refusal becomes a 422.
  prop.category = refused_as_422(
      [&] { return domain::prop_category_from_text(body["prop_category"].get<std::string>()); });
  // The schema default is null, so when the caller names no holder the field stays unset. The
  // introduced chapter works the same way.
  if (body["holder_character_id"].is_string())
    prop.holder_character_id = body["holder_character_id"].get<std::string>();
  if (body["introduced_chapter"].is_number_integer())
    prop.introduced_chapter = body["introduced_chapter"].get<int>();
  // Converting from ordered JSON to plain nlohmann::json sorts object keys, so attributes sent as
  // {"b":1,"a":2} are kept with "a" first.
  prop.attributes = nlohmann::json(body["attributes"]);
  // One clock reading fills both fields, so a new prop starts with equal creation and update
  // times.
  prop.created_at = prop.updated_at = timestamps::iso_utc_naive();
  prop_store().save(prop);
  // Must stay between the save and the answer, so that a client reloading as soon as it gets the
  // 201 finds the prop.
  wait_for_writes();
  return http::Response::json(prop_json(prop), 201);
}

// Changes only the members that carry a value. The schema turns a missing member into null, so
// leaving a field out and sending null both mean "keep what is stored".
http::Response patch_prop(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel(novel_id);
  domain::Prop prop = require_prop(novel_id, request.path_text("prop_id"));
  const Json& body = request.json();
  // Null leaves the stored holder alone and needs no check. Empty text passes check_holder and is
  // then stored as the holder id, replacing the previous one.
  if (!body["holder_character_id"].is_null()) check_holder(novel_id, body["holder_character_id"]);
  if (body["name"].is_string() && text::is_blank(body["name"].get<std::string>())) {
    throw http::HttpError(422, kPropNameBlank);
  }
  // The edits go to the local copy one after another. If a later one is refused, say an unknown
  // lifecycle state after a valid new name, the exception leaves before the save and the stored
  // prop keeps its old name too.
  refused_as_422([&] {
    if (body["name"].is_string()) prop.name = body["name"].get<std::string>();
    if (body["description"].is_string()) prop.description = body["description"].get<std::string>();
    // The list replaces the stored aliases as a whole, so a client adding one alias must send the
    // old ones as well.
    if (body["aliases"].is_array()) prop.aliases = text_list(body["aliases"]);
    if (body["prop_category"].is_string()) {
      prop.category = domain::prop_category_from_text(body["prop_category"].get<std::string>());
    }
    if (body["lifecycle_state"].is_string()) {
      prop.lifecycle_state =
          domain::lifecycle_state_from_text(body["lifecycle_state"].get<std::string>());
    }
    if (body["holder_character_id"].is_string()) {
      prop.holder_character_id = body["holder_character_id"].get<std::string>();
    }
    if (body["introduced_chapter"].is_number_integer()) {
      prop.introduced_chapter = body["introduced_chapter"].get<int>();
    }
    // Replaces all attributes instead of merging: patching {"a":1,"b":2} with {"a":3} leaves only
    // "a". An empty object clears them.
    if (body["attributes"].is_object()) prop.attributes = nlohmann::json(body["attributes"]);
    // The value is not used; the lambda works through its reference to prop.
    return 0;
  });
  prop_store().save(prop);
  wait_for_writes();
  return http::Response::json(prop_json(prop));
}

// Records an event entered by hand and applies its effect to the prop in the same step. Unlike
// patch_prop, which sets fields directly, the change here is worked out by the domain's
// apply_event.
http::Response add_event(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel(novel_id);
  domain::Prop prop = require_prop(novel_id, request.path_text("prop_id"));
  const Json& body = request.json();
  // Building, applying and storing all run inside the wrapper, so an event type or a change the
  // domain refuses is answered 422.
  const domain::PropEvent event = refused_as_422([&] {
    domain::PropEvent made;
    made.id = ids::uuid4();
    made.prop_id = prop.id.value();
    made.novel_id = novel_id;
    made.chapter_number = body["chapter_number"].get<int>();
    made.event_type = domain::prop_event_type_from_text(body["event_type"].get<std::string>());
    // Fixed here, as the body has no source member: events posted through this route are marked
    // manual.
    made.source = domain::PropEventSource::kManual;
    made.description = body["description"].get<std::string>();
    if (body["actor_character_id"].is_string())
      made.actor_character_id = body["actor_character_id"].get<std::string>();
    if (body["from_holder_id"].is_string())
      made.from_holder_id = body["from_holder_id"].get<std::string>();
    if (body["to_holder_id"].is_string())
      made.to_holder_id = body["to_holder_id"].get<std::string>();
    made.created_at = timestamps::iso_utc_naive();
    // Must come before the save, which stores the prop as the event has changed it. A refusal
    // thrown here means neither is written.
    prop.apply_event(made);
    // Empties the prop's pending list and ignores the result, because the event is handed to the
    // save explicitly on the next call.
    prop.pop_pending_events();
    // The prop's change and its event are stored together or not at all.
    prop_store().save_with_event(prop, made);
    return made;
  });
  return http::Response::json(event_json(event), 201);
}

}  // namespace

// The context is not used; handlers reach the database and the novel service through their global
// accessors.
http::RouteGroup build_prop_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");

  group.get("/{novel_id}/props", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    require_novel(novel_id);
    Json list = Json::array();
    for (const auto& prop : prop_store().list_by_novel(novel_id)) list.push_back(prop_json(prop));
    return http::Response::json(list);
  });

  // Only the name is required. The defaults match what create_prop reads: empty containers for
  // aliases and attributes, and null for an unset holder or chapter.
  group.post("/{novel_id}/props", create_prop)
      .body(object("CreatePropBody",
                   {{"name", string().min_length(1).max_length(200)},
                    {"description", string().default_value("")},
                    {"aliases", list(string()).default_value(Json::array())},
                    {"prop_category", string().default_value("OTHER")},
                    {"holder_character_id", string().nullable().default_value(nullptr)},
                    {"introduced_chapter", integer().nullable().default_value(nullptr)},
                    {"attributes", dict().default_value(Json::object())}}));

  group.get("/{novel_id}/props/{prop_id}", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    require_novel(novel_id);
    return http::Response::json(prop_json(require_prop(novel_id, request.path_text("prop_id"))));
  });

  // Every member is nullable with a null default, which is what patch_prop relies on to tell "not
  // sent" from a new value. A new field needs the same default and a type test in the handler.
  group.patch("/{novel_id}/props/{prop_id}", patch_prop)
      .body(object("PatchPropBody",
                   {{"name", string().nullable().default_value(nullptr)},
                    {"description", string().nullable().default_value(nullptr)},
                    {"aliases", list(string()).nullable().default_value(nullptr)},
                    {"prop_category", string().nullable().default_value(nullptr)},
                    {"lifecycle_state", string().nullable().default_value(nullptr)},
                    {"holder_character_id", string().nullable().default_value(nullptr)},
                    {"introduced_chapter", integer().nullable().default_value(nullptr)},
                    {"attributes", dict().nullable().default_value(nullptr)}}));

  group.delete_("/{novel_id}/props/{prop_id}", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    require_novel(novel_id);
    // Loading the prop first confirms that it belongs to this novel, as the delete call below is
    // given only the prop's id.
    const auto prop = require_prop(novel_id, request.path_text("prop_id"));
    prop_store().delete_(prop.id);
    wait_for_writes();
    return http::Response::empty(204);
  });

  group.get("/{novel_id}/props/{prop_id}/events", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    const std::string prop_id = request.path_text("prop_id");
    // Only the novel is checked up front. Calling require_prop here would hide the events of a
    // prop that has been deleted.
    require_novel(novel_id);
    const auto events = persistence::SqlitePropEventRepository(persistence::get_database())
                            .list_for_prop(novel_id, prop_id);
    // A deleted prop's history stays readable; with none, the prop must be
    // this book's, so another book's prop is not found here.
    if (events.empty()) {
      persistence::require_row_in_book(persistence::get_database(), persistence::BookRow::kProp,
                                       novel_id, prop_id);
    }
    Json list = Json::array();
    for (const auto& event : events) list.push_back(event_json(event));
    return http::Response::json(list);
  });

  // Chapter number and event type have no default and must be sent. The schema only ensures that
  // the chapter is at least 1 and the type is a string; whether the type is known is decided in
  // add_event.
  group.post("/{novel_id}/props/{prop_id}/events", add_event)
      .body(object("CreateEventBody",
                   {{"chapter_number", integer().ge(1)},
                    {"event_type", string()},
                    {"description", string().default_value("")},
                    {"actor_character_id", string().nullable().default_value(nullptr)},
                    {"from_holder_id", string().nullable().default_value(nullptr)},
                    {"to_holder_id", string().nullable().default_value(nullptr)}}));
  return group;
}

}  // namespace vellumor::interfaces
