/*
 * Builds the "/bible" route group: it checks request bodies, calls the bible service and turns its
 * refusals into HTTP answers. A schema refuses a badly shaped body first, so the handlers index
 * its members directly. The single adds, the bible reads and the whole save run the service call
 * through bible_refusals_answered, which picks 409 or 400. The whole save then goes further: the
 * stored record, not the request, is mirrored into the Variable Hub. Handlers keep no state of
 * their own between requests; services come from the providers on demand, and the schemas are
 * shared statics.
 */
#include "interfaces/api/bible/bible_routes.h"

#include <stdexcept>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "application/bible/bible_service.h"
#include "application/bible/generation_failure_store.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/bible/bible_entries.h"
#include "domain/shared/errors.h"
#include "domain/variables/variable_hub_records.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "interfaces/api/bible/bible_generation_routes.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using nlohmann::ordered_json;
using namespace schema;

// There is no length rule here, so an empty text passes the schema. A blank name is left to the
// bible's own rules, whose refusal bible_refusals_answered turns into 400.
Schema text() { return string(); }
Schema optional_text() { return string().optional(); }

// The three kinds a world setting may be: any other would be refused by the
// store after the request was taken.
Schema setting_type() {
  // The check returns nothing to accept a value and a message to refuse it. It reads the value as
  // text, so it has to stay on a string() schema: get<std::string> throws on any other type.
  // Asking WorldSetting keeps one list of kinds instead of a copy here.
  return string().check([](const Json& value) -> std::optional<std::string> {
    if (domain::bible::WorldSetting::is_valid_type(value.get<std::string>())) return std::nullopt;
    return std::string(domain::bible::WorldSetting::kInvalidTypeMessage);
  });
}

// This and the schema functions below hold function-local statics: built on the first call, then
// shared, so returning a reference is sound and repeated calls build nothing.
const Schema& create_bible_request() {
  static const Schema kSchema =
      object("CreateBibleRequest", {{"bible_id", text()}, {"novel_id", text()}});
  return kSchema;
}
const Schema& add_character_request() {
  static const Schema kSchema = object(
      "AddCharacterRequest", {{"character_id", text()}, {"name", text()}, {"description", text()}});
  return kSchema;
}
const Schema& add_world_setting_request() {
  static const Schema kSchema =
      object("AddWorldSettingRequest", {{"setting_id", text()},
                                        {"name", text()},
                                        {"description", text()},
                                        {"setting_type", setting_type()}});
  return kSchema;
}
// location_type is free text, unlike setting_type above, and only parent_id may be left out.
const Schema& add_location_request() {
  static const Schema kSchema = object("AddLocationRequest", {{"location_id", text()},
                                                              {"name", text()},
                                                              {"description", text()},
                                                              {"location_type", text()},
                                                              {"parent_id", optional_text()}});
  return kSchema;
}
// The caller chooses note_id, so it can clash with an id the book already uses; the handler then
// answers 409.
const Schema& add_timeline_note_request() {
  static const Schema kSchema = object(
      "AddTimelineNoteRequest",
      {{"note_id", text()}, {"event", text()}, {"time_point", text()}, {"description", text()}});
  return kSchema;
}
const Schema& add_style_note_request() {
  static const Schema kSchema = object(
      "AddStyleNoteRequest", {{"note_id", text()}, {"category", text()}, {"content", text()}});
  return kSchema;
}

// The entry schemas are declared before kSchema because its lists are built from them, and statics
// in one function are initialised in the order control reaches them.
const Schema& bulk_update_request() {
  // Only id, name and description must be sent for a character. The key is `id` here, while the
  // single add sends `character_id`.
  static const Schema kCharacter = object(
      "CharacterData",
      {
          {"id", text()},
          {"name", text()},
          {"description", text()},
          {"relationships", list(any().check([](const Json& item) -> std::optional<std::string> {
                              // A relationship may be a plain text or a structured object: "friend
                              // of Lin" and {} both pass, 5 and null are refused.
                              if (item.is_string() || item.is_object()) return std::nullopt;
                              return "relationship must be a text or an object";
                            })).default_value(nullptr)},
          {"gender", optional_text()},
          {"age", optional_text()},
          {"appearance", optional_text()},
          {"personality", optional_text()},
          {"background", optional_text()},
          {"core_motivation", optional_text()},
          {"inner_lack", optional_text()},
          {"mental_state", optional_text()},
          {"verbal_tic", optional_text()},
          {"idle_behavior", optional_text()},
          {"mental_state_reason", optional_text()},
          {"public_profile", optional_text()},
          {"hidden_profile", optional_text()},
          {"reveal_chapter", integer().optional()},
          {"core_belief", optional_text()},
          {"moral_taboos", list(string()).optional()},
          {"voice_profile", dict().optional()},
          {"active_wounds", list(dict()).optional()},
      });
  static const Schema kWorldSetting =
      object("WorldSettingData", {{"id", text()},
                                  {"name", text()},
                                  {"description", text()},
                                  {"setting_type", setting_type()}});
  static const Schema kLocation = object("LocationData", {{"id", text()},
                                                          {"name", text()},
                                                          {"description", text()},
                                                          {"location_type", text()},
                                                          {"parent_id", optional_text()}});
  static const Schema kTimelineNote =
      object("TimelineNoteData",
             {{"id", text()}, {"event", text()}, {"time_point", text()}, {"description", text()}});
  static const Schema kStyleNote =
      object("StyleNoteData", {{"id", text()}, {"category", text()}, {"content", text()}});
  // A list left out defaults to null, not to an empty list. list_member turns that null into [],
  // so a body with only `characters` hands update_bible four empty lists beside it.
  static const Schema kSchema = object(
      "BulkUpdateBibleRequest", {
                                    {"characters", list(kCharacter).default_value(nullptr)},
                                    {"world_settings", list(kWorldSetting).default_value(nullptr)},
                                    {"locations", list(kLocation).default_value(nullptr)},
                                    {"timeline_notes", list(kTimelineNote).default_value(nullptr)},
                                    {"style_notes", list(kStyleNote).default_value(nullptr)},
                                });
  return kSchema;
}

// Returns a copy of the list under `key`, or [] when it is absent, null or not an array. For
// {"locations": null} both "locations" and "characters" give []. find() answers end() for a value
// that is not an object, so that gives [] as well.
ordered_json list_member(const ordered_json& body, const char* key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_array() ? *found : ordered_json::array();
}

// The placeholder takes the id that clashed. The text goes through fmt::runtime, so its format is
// checked only when it is used: a second placeholder would compile and then throw while the 409 is
// being made.
constexpr const char* kIdTaken = "编号“{}”在本书中已被使用，请换一个编号后再保存";

// An id the book already uses answers 409 and an entry the bible's rules
// refuse 400; everything else passes to the error envelope (a missing record
// 404 with its text, anything else 500 with its text).
template <typename Call>
auto bible_refusals_answered(Call&& call) {
  // The call has to run inside this try, so callers pass the service work as a lambda; a result
  // computed beforehand would throw outside it. The lambda may capture by reference because it is
  // finished when this returns.
  try {
    return call();
  } catch (const domain::DuplicateIdError& e) {
    throw http::HttpError(409, fmt::format(fmt::runtime(kIdTaken), e.entity_id()));
  } catch (const std::invalid_argument& e) {
    // An entry the bible's rules refuse (a blank name): the request's fault.
    throw http::HttpError(400, vellumor::text::error_text(e));
  }
}

// A wrong type is no error: {"name": 5} and {} both give "" for "name", so callers treat a missing
// and an unusable text alike.
std::string text_or_empty(const ordered_json& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// null, "", [] and {} count as empty; 0, false and " " do not.
bool is_empty_value(const ordered_json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

// Expects the full record that update_bible returned. Indexing a const json by a key it lacks is
// undefined behaviour, unlike the mutable form, which inserts null, so `characters`, `locations`
// and the location fields read below must be present.
void sync_variable_hub(const std::string& novel_id, const ordered_json& bible) {
  ordered_json characters = ordered_json::array();
  for (const auto& character : bible["characters"]) {
    // An entry without a name is left out of the hub's list only; `bible` is const and keeps it.
    if (text_or_empty(character, "name").empty()) continue;
    // The default mental state is set on a copy, so it reaches the hub but not the record the
    // route answers with.
    ordered_json entry = character;
    if (text_or_empty(entry, "mental_state").empty()) entry["mental_state"] = "NORMAL";
    characters.push_back(std::move(entry));
  }
  ordered_json locations = ordered_json::array();
  for (const auto& location : bible["locations"]) {
    if (text_or_empty(location, "name").empty()) continue;
    // The location's kind is written twice, as `type` and as `location_type`, from the same
    // member; keep the two equal when changing either.
    locations.push_back({{"id", location["id"]},
                         {"name", location["name"]},
                         {"description", location["description"]},
                         {"type", location["location_type"]},
                         {"location_type", location["location_type"]},
                         {"parent_id", location["parent_id"]}});
  }
  // The protagonist is the first character that has a name, so the order of the saved list
  // matters. For the names "", "Lin", "Mo" the list holds Lin and Mo and the protagonist is Lin.
  // With no named character it is null, which write() skips.
  const ordered_json protagonist = characters.empty() ? ordered_json() : characters[0];
  // `text::` finds the namespace although a function text() is declared above, because name lookup
  // before `::` ignores functions. A missing style becomes "" and is then not written.
  const ordered_json style = text::strip(text_or_empty(bible, "style"));

  persistence::SqliteVariableHubRepository hub(persistence::get_database());
  // Fills one record for the hub and stores it at once. The fields fixed here mark the value as
  // coming from this route; the arguments are what differs between the four variables.
  const auto write = [&](const char* key, const ordered_json& value, const char* value_type,
                         const char* display_name, const char* stage) {
    // Nothing is sent to the hub for an empty value, so a save without locations makes no write
    // for "locations.list".
    if (is_empty_value(value)) return;
    domain::VariableWrite variable;
    variable.key = key;
    variable.value = value;
    // Of the fields set here, this is the one that ties the value to its book: for novel "n1" it
    // is "novel_id:n1". The keys and the scope are the same for all books.
    variable.context_key = "novel_id:" + novel_id;
    variable.source_trace_id = "bible_manual_sync";
    variable.source_node_key = "bible_api";
    // The inner braces form a key and value pair, so this is an object with one member and not an
    // array of two texts.
    variable.lineage = ordered_json{{"source", "bible_api_manual_sync"}};
    variable.value_type = value_type;
    variable.display_name = display_name;
    variable.scope = "global";
    variable.stage = stage;
    hub.set_value(variable);
  };
  // The declared value type must match what is passed: the lists are arrays, the protagonist one
  // object, the style a text. When no character has a name, both of the first two writes are
  // skipped.
  write("characters.list", characters, "list", "角色列表", "characters");
  write("characters.protagonist", protagonist, "object", "主角", "characters");
  write("locations.list", locations, "list", "地点列表", "locations");
  write("worldbuilding.style", style, "string", "文风公约", "setup");
}

// The keys are the same whether or not a failure is stored: without one, error, stage and at are
// null. The novel itself is not looked up.
ordered_json feedback_record(const std::string& novel_id) {
  const auto entry = application::bible_generation_state::get(novel_id);
  ordered_json record = ordered_json::object();
  record["novel_id"] = novel_id;
  record["error"] = entry ? ordered_json(entry->error) : ordered_json();
  record["stage"] = entry ? ordered_json(entry->stage) : ordered_json();
  record["at"] = entry ? ordered_json(entry->at) : ordered_json();
  return record;
}

// Asks get_bible_by_novel, which can return nothing, so a book without a bible is answered
// exists=false and not with an error.
ordered_json status_record(const std::string& novel_id) {
  try {
    const auto bible = providers::get_bible_service()->get_bible_by_novel(novel_id);
    // The test of `bible` must come first, since dereferencing an empty optional is undefined.
    // Locations and timeline notes do not count: a bible holding three locations and nothing else
    // gives exists=true and ready=false, while a single style note makes it ready.
    const bool ready =
        bible && (!(*bible)["style_notes"].empty() || !(*bible)["world_settings"].empty() ||
                  !(*bible)["characters"].empty());
    ordered_json record = ordered_json::object();
    record["exists"] = bible.has_value();
    record["ready"] = ready;
    record["novel_id"] = novel_id;
    // A background generation's progress and its last failure (in Chinese),
    // so the page that started it can tell the author how it ended.
    const auto failure = application::bible_generation_state::get(novel_id);
    // The running flag and the failure are looked up separately, so neither should be inferred
    // from the other.
    record["generating"] = application::bible_generation_state::is_running(novel_id);
    record["error"] = failure ? ordered_json(failure->error) : ordered_json();
    record["error_stage"] = failure ? ordered_json(failure->stage) : ordered_json();
    return record;
  } catch (const std::exception& e) {
    // This catches every std::exception, so a failed check is answered 500 with its text even
    // where another route would let the error envelope choose the status.
    spdlog::error("Bible status check failed for {}: {}", novel_id, vellumor::text::error_text(e));
    throw http::HttpError(500,
                          std::string("检查 Bible 状态失败: ") + vellumor::text::error_text(e));
  }
}

}  // namespace

// `context` is only passed on to the generation routes. The handlers here capture nothing and take
// the book from the path.
http::RouteGroup build_bible_routes(const AppContext& context) {
  http::RouteGroup group("/bible");
  const std::string base = "/novels/{novel_id}/bible";

  group
      .post(base,
            [](http::Request& request) {
              const ordered_json& body = request.json();
              const std::string novel_id = request.path_text("novel_id");
              auto service = providers::get_bible_service();
              // A book's bible is made once: asked again, the stored one is
              // answered as it is, and nothing was created (200, not 201).
              if (auto existing = service->get_bible_by_novel(novel_id))
                return http::Response::json(*existing);
              // Reached only when the book has no bible. The new bible's id comes from the body
              // and the book from the path; a bible_id sent for a book that already has one is not
              // used.
              return http::Response::json(
                  service->create_bible(body["bible_id"].get<std::string>(), novel_id), 201);
            })
      .body(create_bible_request());

  group.get(base + "/generation-feedback", [](http::Request& request) {
    return http::Response::json(feedback_record(request.path_text("novel_id")));
  });
  group.get(base + "/status", [](http::Request& request) {
    return http::Response::json(status_record(request.path_text("novel_id")));
  });

  // Goes through read_bible_for_novel, not the get_bible_by_novel used by create and status: a
  // novel without a bible is to be shown an empty one here, while those two need to know that none
  // is stored.
  group.get(base, [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    return http::Response::json(bible_refusals_answered(
        [&] { return providers::get_bible_service()->read_bible_for_novel(novel_id); }));
  });
  group.get(base + "/characters", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    // Reads the whole bible and answers one member of it. The temporary record lives until the end
    // of the full expression, so the indexed list is still valid when json() takes it.
    return http::Response::json(bible_refusals_answered([&] {
      return providers::get_bible_service()->read_bible_for_novel(novel_id);
    })["characters"]);
  });

  group
      .post(base + "/characters",
            [](http::Request& request) {
              const ordered_json& body = request.json();
              // Renames `character_id` to the `id` used in the bulk form. The add request has no
              // member for relationships, so a new character starts with an explicit empty list.
              const ordered_json fields = {{"id", body["character_id"]},
                                           {"name", body["name"]},
                                           {"description", body["description"]},
                                           {"relationships", ordered_json::array()}};
              return http::Response::json(bible_refusals_answered([&] {
                return providers::get_bible_service()->add_character(request.path_text("novel_id"),
                                                                     fields);
              }));
            })
      .body(add_character_request());
  group
      .post(base + "/world-settings",
            [](http::Request& request) {
              const ordered_json& body = request.json();
              return http::Response::json(bible_refusals_answered([&] {
                return providers::get_bible_service()->add_world_setting(
                    request.path_text("novel_id"), body["setting_id"], body["name"],
                    body["description"], body["setting_type"]);
              }));
            })
      .body(add_world_setting_request());
  group
      .post(base + "/locations",
            [](http::Request& request) {
              const ordered_json& body = request.json();
              std::optional<std::string> parent;
              // A null parent stays an empty optional, which keeps "no parent" apart from a text;
              // an empty text would be passed on as it was sent.
              if (body["parent_id"].is_string()) parent = body["parent_id"].get<std::string>();
              return http::Response::json(bible_refusals_answered([&] {
                return providers::get_bible_service()->add_location(
                    request.path_text("novel_id"), body["location_id"], body["name"],
                    body["description"], body["location_type"], {}, parent);
              }));
            })
      .body(add_location_request());
  group
      .post(base + "/timeline-notes",
            [](http::Request& request) {
              const ordered_json& body = request.json();
              return http::Response::json(bible_refusals_answered([&] {
                return providers::get_bible_service()->add_timeline_note(
                    request.path_text("novel_id"), body["note_id"], body["event"],
                    body["time_point"], body["description"]);
              }));
            })
      .body(add_timeline_note_request());
  group
      .post(base + "/style-notes",
            [](http::Request& request) {
              const ordered_json& body = request.json();
              // No status is given, so a successful add answers 200, as the other adds do; only
              // creating the bible answers 201.
              return http::Response::json(bible_refusals_answered([&] {
                return providers::get_bible_service()->add_style_note(
                    request.path_text("novel_id"), body["note_id"], body["category"],
                    body["content"]);
              }));
            })
      .body(add_style_note_request());

  group
      .put(base,
           [](http::Request& request) {
             const std::string novel_id = request.path_text("novel_id");
             const ordered_json& body = request.json();
             // Declared outside the try because both the mirroring and the answer need the stored
             // record afterwards.
             ordered_json saved;
             try {
               // The save comes first and all five lists go in one call. If it is refused, the
               // exception leaves the handler before the contract or the hub is touched.
               saved = bible_refusals_answered([&] {
                 return providers::get_bible_service()->update_bible(
                     novel_id, list_member(body, "characters"), list_member(body, "world_settings"),
                     list_member(body, "locations"), list_member(body, "timeline_notes"),
                     list_member(body, "style_notes"));
               });
             } catch (const std::invalid_argument& e) {
               throw http::HttpError(400, vellumor::text::error_text(e));
             }
             // The bible is already stored at this point, so a failed refresh is only logged at
             // debug level and the request goes on.
             try {
               runtime::refresh_narrative_contract_in_shared_state(novel_id);
             } catch (const std::exception& e) {
               spdlog::debug("refreshing the narrative contract of {} failed: {}", novel_id,
                             vellumor::text::error_text(e));
             }
             // Takes `saved` and not `body`: the request may have null where sync_variable_hub
             // expects lists, and the hub should mirror what was stored.
             sync_variable_hub(novel_id, saved);
             return http::Response::json(saved);
           })
      .body(bulk_update_request());

  // Added to the same group, so the generation routes share its "/bible" prefix.
  add_bible_generation_routes(group, context);
  return group;
}

}  // namespace vellumor::interfaces
