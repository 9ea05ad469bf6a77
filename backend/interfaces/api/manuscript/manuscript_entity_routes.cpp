/*
 * Answers the manuscript editor's requests for names to mark in prose, for a chapter's entity
 * mentions and for the novel's props. Handlers check the request against stored data, then work
 * through a repository opened for that call on the shared database. Updating and deleting a prop
 * go through queued writes, so both wait on PersistenceWriteBarrier before they answer. Rebuilding
 * mentions settles which text to index, runs the indexer and then answers with the list read from
 * the repository.
 */
#include "interfaces/api/manuscript/manuscript_entity_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "application/manuscript/mention_reindex.h"
#include "application/novels/chapter_service.h"
#include "application/novels/novel_service.h"
#include "application/novels/write_barrier.h"
#include "common/text/unicode.h"
#include "domain/shared/errors.h"
#include "domain/shared/identifiers.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/manuscript_entity_repository.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using namespace schema;
using Json = nlohmann::ordered_json;

constexpr const char* kPropNotFound = "道具不存在";
constexpr const char* kNoBookForProp = "小说不存在，无法为其添加道具";
constexpr const char* kPropNameBlank = "道具名称不能为空，请填写名称";

// The narrowing to int relies on the route group's path rule, which lets only numbers above zero
// through.
int chapter_number(const http::Request& request) {
  return static_cast<int>(request.path_int("chapter_number"));
}

persistence::ManuscriptEntityRepository entities() {
  return persistence::ManuscriptEntityRepository(persistence::get_database());
}

// Anything but an array, null included, gives an empty list. The items must be strings, as the
// body schemas demand, because get throws on another type.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> list;
  if (value.is_array()) {
    for (const auto& item : value) list.push_back(item.get<std::string>());
  }
  return list;
}

// The holder must be one of the novel's characters in the bible's canonical
// character store (the unified characters that bible saves refresh).
void check_holder(const std::string& novel_id, const Json& holder) {
  // Null and the empty string both mean that no holder is named, so there is nothing to look up.
  if (!holder.is_string() || holder.get<std::string>().empty()) return;
  const std::string id = holder.get<std::string>();
  if (!persistence::SqliteUnifiedCharacterRepository(persistence::get_database())
           .exists_in_novel(novel_id, id)) {
    throw http::HttpError(
        422, fmt::format("持有者角色 ID '{}' 不存在于本作 Bible，请先在世界观中创建该角色", id));
  }
}

Json mentions_json(const std::string& novel_id, int number) {
  Json list = Json::array();
  for (auto& row : entities().list_chapter_mentions(novel_id, number))
    list.push_back(std::move(row));
  return list;
}

// Collects the names from two sources: characters and locations from the bible, props from the
// entity repository. A novel without a bible still gets its props, with the other two lists empty
// rather than absent.
Json lexicon(const std::string& novel_id) {
  Json characters = Json::array();
  Json locations = Json::array();
  if (const auto bible = persistence::SqliteBibleRepository(persistence::get_database())
                             .get_by_novel_id(domain::NovelId(novel_id))) {
    for (const auto& character : bible->characters()) {
      // The alias list is sent empty so that characters and locations have the same member.
      characters.push_back({{"id", character.character_id().value()},
                            {"name", character.name},
                            {"aliases", Json::array()}});
    }
    for (const auto& location : bible->locations()) {
      locations.push_back(
          {{"id", location.id()},
           {"name", location.name()},
           {"location_type", location.location_type().empty() ? "other" : location.location_type()},
           {"aliases", Json::array()}});
    }
  }
  Json props = Json::array();
  for (auto& row : entities().list_props(novel_id)) props.push_back(std::move(row));
  return {{"characters", characters}, {"locations", locations}, {"props", props}};
}

// Picks the text in a fixed order: the query parameter, then the body, then the stored chapter. An
// empty string in the body still counts as given, so {"content": ""} indexes an empty text and
// does not fall back to the chapter.
http::Response reindex(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = chapter_number(request);
  std::optional<std::string> content = request.query_text("content");
  // Long chapters do not fit a URI: the text may come in the body instead.
  if (!content && request.json().is_object() && request.json()["content"].is_string()) {
    content = request.json()["content"].get<std::string>();
  }
  if (!content) {
    // Only this branch needs the chapter to exist; text supplied by the caller is indexed without
    // looking the chapter up.
    const auto chapter =
        providers::manuscript().chapters().get_chapter_by_novel_and_number(novel_id, number);
    if (!chapter) {
      throw domain::EntityNotFoundError("Chapter", novel_id + "/chapter-" + std::to_string(number),
                                        "章节不存在");
    }
    content = chapter->content;
  }
  application::manuscript::reindex_chapter_entity_mentions(persistence::get_database(), novel_id,
                                                           number, *content);
  // The mentions are read after the indexer has returned, so the answer comes from the repository
  // and not from the text at hand.
  return http::Response::json(Json{{"ok", true}, {"mentions", mentions_json(novel_id, number)}});
}

http::Response create_prop(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const Json& body = request.json();
  // The schema's minimum length counts blanks too: a name of three spaces passes it and is stopped
  // here.
  if (text::is_blank(body["name"].get<std::string>())) throw http::HttpError(422, kPropNameBlank);
  // Checked before the holder, so an unknown novel is reported as such and not as a character
  // missing from its bible.
  if (!providers::manuscript().novels().has_novel(novel_id)) {
    throw domain::EntityNotFoundError("Novel", novel_id, kNoBookForProp);
  }
  check_holder(novel_id, body["holder_character_id"]);
  std::optional<std::string> holder;
  if (body["holder_character_id"].is_string())
    holder = body["holder_character_id"].get<std::string>();
  std::optional<int> first_chapter;
  if (body["first_chapter"].is_number_integer()) first_chapter = body["first_chapter"].get<int>();
  return http::Response::json(entities().create_prop(
      novel_id, body["name"].get<std::string>(), body["description"].get<std::string>(),
      text_list(body["aliases"]), holder, first_chapter));
}

// Changes only the members that arrive with a value. Null, which is also the default for a member
// left out, keeps the stored value; an empty holder string is a value, passes check_holder and is
// handed on to the update.
http::Response patch_prop(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string prop_id = request.path_text("prop_id");
  const Json& body = request.json();
  if (body["name"].is_string() && text::is_blank(body["name"].get<std::string>())) {
    throw http::HttpError(422, kPropNameBlank);
  }
  // Runs before the prop is looked up, so a request with both an unknown holder and an unknown
  // prop is answered with the holder's 422.
  if (!body["holder_character_id"].is_null()) check_holder(novel_id, body["holder_character_id"]);
  auto store = entities();
  if (!store.get_prop(novel_id, prop_id))
    throw domain::EntityNotFoundError("Prop", prop_id, kPropNotFound);
  // Each member is set only when the JSON type fits, which leaves the unset ones as "no change".
  // For example, {"is_key": false} sets is_key alone, because the test is for a boolean and not
  // for truth.
  persistence::PropUpdate update;
  if (body["name"].is_string()) update.name = body["name"].get<std::string>();
  if (body["description"].is_string()) update.description = body["description"].get<std::string>();
  if (body["aliases"].is_array()) update.aliases = text_list(body["aliases"]);
  if (body["holder_character_id"].is_string())
    update.holder_character_id = body["holder_character_id"].get<std::string>();
  if (body["first_chapter"].is_number_integer())
    update.first_chapter = body["first_chapter"].get<int>();
  if (body["is_key"].is_boolean()) update.is_key = body["is_key"].get<bool>();
  store.update_prop(novel_id, prop_id, update);
  // The update is queued, so reading the prop back before this wait could return the row as it
  // was.
  application::PersistenceWriteBarrier(persistence::get_database()).wait();
  const auto stored = store.get_prop(novel_id, prop_id);
  // The queued write did not land: say so instead of answering an empty row.
  if (!stored) throw http::HttpError(500, "道具更新失败：写入后未能读回该道具");
  return http::Response::json(*stored);
}

}  // namespace

http::RouteGroup build_manuscript_entity_routes(const AppContext& /*context*/) {
  http::RouteGroup group;
  // Applies to the chapter routes of this group: chapter 0 is refused before a handler runs.
  group.path_param("chapter_number", integer().gt(0));

  group.get("/{novel_id}/manuscript/entity-lexicon", [](http::Request& request) {
    return http::Response::json(lexicon(request.path_text("novel_id")));
  });

  group.get("/{novel_id}/chapters/{chapter_number}/entity-mentions", [](http::Request& request) {
    return http::Response::json(
        Json{{"mentions", mentions_json(request.path_text("novel_id"), chapter_number(request))}});
  });

  group.post("/{novel_id}/chapters/{chapter_number}/entity-mentions/reindex", reindex)
      .query("content", string().optional())
      .body(object("ReindexBody", {{"content", string().nullable().optional()}}).optional());

  group.get("/{novel_id}/manuscript/props", [](http::Request& request) {
    Json props = Json::array();
    for (auto& row : entities().list_props(request.path_text("novel_id")))
      props.push_back(std::move(row));
    return http::Response::json(Json{{"props", props}});
  });

  // The defaults matter to create_prop, which indexes each member directly: on a const Json,
  // operator[] with a missing key is undefined behaviour.
  group.post("/{novel_id}/manuscript/props", create_prop)
      .body(object("PropCreateBody",
                   {{"name", string().min_length(1).max_length(200)},
                    {"description", string().max_length(4000).default_value("")},
                    {"aliases", list(string()).default_value(Json::array())},
                    {"holder_character_id", string().nullable().default_value(nullptr)},
                    {"first_chapter", integer().ge(1).nullable().default_value(nullptr)}}));

  // Null is accepted and is the default throughout, which is how patch_prop tells an untouched
  // member from a changed one.
  group.patch("/{novel_id}/manuscript/props/{prop_id}", patch_prop)
      .body(object(
          "PropPatchBody",
          {{"name", string().min_length(1).max_length(200).nullable().default_value(nullptr)},
           {"description", string().nullable().default_value(nullptr)},
           {"aliases", list(string()).nullable().default_value(nullptr)},
           {"holder_character_id", string().nullable().default_value(nullptr)},
           {"first_chapter", integer().ge(1).nullable().default_value(nullptr)},
           {"is_key", boolean().nullable().default_value(nullptr)}}));

  group.delete_("/{novel_id}/manuscript/props/{prop_id}", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    const std::string prop_id = request.path_text("prop_id");
    auto store = entities();
    // Looked up first so that an unknown prop gives an error instead of an empty success.
    if (!store.get_prop(novel_id, prop_id))
      throw domain::EntityNotFoundError("Prop", prop_id, kPropNotFound);
    store.delete_prop(novel_id, prop_id);
    // The 204 is sent only after the wait, so that a list requested next does not race the queued
    // delete.
    application::PersistenceWriteBarrier(persistence::get_database()).wait();
    return http::Response::empty(204);
  });
  return group;
}

}  // namespace vellumor::interfaces
