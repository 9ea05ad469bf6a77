/*
 * Reads, creates and edits a novel's worldbuilding, which is split into five dimensions. GET
 * merges the bible with the stored record and builds a temporary record when none is stored,
 * whereas POST and PUT answer the stored record without that merge. PUT saves first, then
 * refreshes the shared state and copies the saved dimensions into the Variable Hub, and that order
 * must hold because both later steps depend on the save. Each handler checks that the novel exists
 * before it opens a repository.
 */
#include "interfaces/api/world/worldbuilding_routes.h"

#include <nlohmann/json.hpp>

#include "application/bible/bible_service.h"
#include "application/novels/novel_service.h"
#include "application/world/narrative_contract.h"
#include "application/world/worldbuilding_contract.h"
#include "application/world/worldbuilding_service.h"
#include "application/world/worldbuilding_slices.h"
#include "common/time/timestamps.h"
#include "domain/shared/errors.h"
#include "domain/variables/variable_value_rules.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using nlohmann::ordered_json;
using namespace schema;

// The dimension order and Variable Hub display names of the sync.
constexpr std::pair<const char*, const char*> kDimensionNames[] = {
    {"core_rules", "核心法则"}, {"geography", "地理生态"},    {"society", "社会结构"},
    {"culture", "历史文化"},    {"daily_life", "沉浸感细节"},
};

// Builds the schema of one dimension with text fields that may be null and default to empty. The
// dimension itself defaults to null, so one left out of the request stays distinguishable from one
// sent with empty fields.
Schema dimension_dto(const char* name, std::initializer_list<const char*> fields) {
  std::vector<Field> members;
  for (const char* field : fields)
    members.push_back({field, string().nullable().default_value("")});
  return object(name, std::move(members)).nullable().default_value(nullptr);
}

// Built on the first call and shared afterwards. The dimension keys here must match those the PUT
// handler reads through member_fields and those in kDimensionNames.
const Schema& update_worldbuilding_request() {
  static const Schema kSchema = object(
      "UpdateWorldbuildingRequest",
      {
          {"core_rules",
           dimension_dto("CoreRulesDTO", {"power_system", "physics_rules", "magic_tech"})},
          {"geography",
           dimension_dto("GeographyDTO", {"terrain", "climate", "resources", "ecology"})},
          {"society", dimension_dto("SocietyDTO", {"politics", "economy", "class_system"})},
          {"culture", dimension_dto("CultureDTO", {"history", "religion", "taboos"})},
          {"daily_life",
           dimension_dto("DailyLifeDTO", {"food_clothing", "language_slang", "entertainment"})},
      });
  return kSchema;
}

// The service of one request.
struct WorldbuildingScope {
  // Must be declared before the service, which is constructed from it. Members are initialised in
  // declaration order and destroyed in reverse, so the repository also outlives the service.
  persistence::WorldbuildingRepository repository{persistence::get_database().db_path()};
  application::world::WorldbuildingService service{repository};
};

// Worded as the bible's reads word an unknown book, the two being one page.
void require_world_novel(const std::string& novel_id) {
  if (!providers::manuscript().novels().has_novel(novel_id))
    throw domain::EntityNotFoundError("Novel", novel_id);
}

// A member present in the body as its map of all fields; null otherwise.
// Null field values are dropped, so they count as nothing.
ordered_json member_fields(const ordered_json& body, const char* key) {
  // Answers JSON null for a dimension that is missing or null, which is how the PUT handler tells
  // the service that the request did not supply it.
  if (!body.contains(key) || !body[key].is_object()) return nullptr;
  ordered_json fields = ordered_json::object();
  for (const auto& [field, value] : body[key].items()) {
    // For example {"history": "x", "taboos": null} becomes {"history": "x"}. A dimension whose
    // fields are all null becomes an empty object and not null.
    if (!value.is_null()) fields[field] = value;
  }
  return fields;
}

// Writes one variable for the combined dimensions and then one for each dimension that has
// content. The variables share the same context, scope and source marks and differ in key, value
// and display name.
void sync_variable_hub(const std::string& novel_id, const ordered_json& dimensions) {
  persistence::SqliteVariableHubRepository hub(persistence::get_database());
  const auto write = [&](const std::string& key, const ordered_json& value,
                         const char* display_name) {
    domain::VariableWrite variable;
    variable.key = key;
    variable.value = value;
    // Ties the value to one novel: for the id "n1" the context key is "novel_id:n1". The scope
    // below is the same for every novel, so the id appears only here.
    variable.context_key = "novel_id:" + novel_id;
    variable.source_trace_id = "worldbuilding_manual_sync";
    variable.source_node_key = "worldbuilding_api";
    variable.lineage = ordered_json{{"source", "worldbuilding_api_manual_sync"}};
    variable.value_type = "object";
    variable.display_name = display_name;
    variable.scope = "global";
    variable.stage = "worldbuilding";
    hub.set_value(variable);
  };
  // The combined value is composed from the same dimensions as the single ones, and it is left out
  // when the composition is empty.
  const ordered_json combined = domain::compose_worldbuilding_dimensions(dimensions);
  if (!combined.empty()) write("worldbuilding.content", combined, "世界观");
  for (const auto& [key, display_name] : kDimensionNames) {
    // contains() has to come first, because operator[] on a const object must not be used with a
    // missing key. An empty dimension is skipped and gets no variable.
    if (dimensions.contains(key) && dimensions[key].is_object() && !dimensions[key].empty()) {
      write(std::string("worldbuilding.") + key, dimensions[key], display_name);
    }
  }
}

// A book without a stored worldbuilding is answered a record made on the
// spot; nothing is stored for it, and nothing at all for a name that is no
// book.
ordered_json read_record(const std::string& novel_id) {
  // Comes first so that an id that is no novel ends in the not-found error before the bible or the
  // worldbuilding is looked up.
  require_world_novel(novel_id);
  WorldbuildingScope scope;
  const auto bible = providers::get_bible_service()->load_bible(novel_id);
  const auto worldbuilding = scope.service.get_worldbuilding(novel_id);
  // Either source may be absent and is then passed as a null pointer. The pointers refer to the
  // two local optionals, which must stay alive until the merge returns.
  const ordered_json merged = application::world::load_merged_worldbuilding_slices(
      bible ? &*bible : nullptr, worldbuilding ? &*worldbuilding : nullptr);

  ordered_json record;
  // Fills in by hand the fields a stored record would bring, so the page can read both kinds of
  // answer alike. The "bible-" prefix marks an id that belongs to no stored row.
  if (!worldbuilding) {
    record = ordered_json::object();
    record["id"] = "bible-" + novel_id;
    record["novel_id"] = novel_id;
    record["schema_version"] = 2;
    record["dimensions"] = merged;
    // Each slice is given twice, inside "dimensions" and as a member of its own. The branch for a
    // stored record does the same.
    for (const auto& [key, slice] : merged.items()) record[key] = slice;
    std::string now = timestamps::sql_utc();  // "2026-01-02 03:04:05"
    // Index 10 is the blank between date and time, so "2026-01-02 03:04:05" becomes
    // "2026-01-02T03:04:05Z" once the Z is added. This relies on sql_utc() returning exactly that
    // layout.
    now[10] = 'T';
    now += 'Z';
    record["created_at"] = now;
    record["updated_at"] = now;
    return record;
  }
  // The stored record is laid down first and the merged slices replace its own afterwards. In the
  // other order the merge with the bible would be lost.
  record = application::world::worldbuilding_to_dict(*worldbuilding);
  record["dimensions"] = merged;
  for (const auto& [key, slice] : merged.items()) record[key] = slice;
  return record;
}

}  // namespace

http::RouteGroup build_worldbuilding_routes(const AppContext& /*context*/) {
  // Read now: a backend without its contract must not start.
  application::world::get_worldbuilding_contract();
  http::RouteGroup group("/novels");

  // The path member is called "slug", but its value is used as the novel id throughout these
  // routes.
  group.get("/{slug}/worldbuilding", [](http::Request& request) {
    return http::Response::json(read_record(request.path_text("slug")));
  });

  group.post("/{slug}/worldbuilding", [](http::Request& request) {
    const std::string novel_id = request.path_text("slug");
    require_world_novel(novel_id);
    WorldbuildingScope scope;
    // A second POST must not wipe what the author entered: the novel keeps
    // its worldbuilding.
    if (auto existing = scope.service.get_worldbuilding(novel_id)) {
      // Answers the stored record as it is, without the bible slices a GET would merge in.
      return http::Response::json(application::world::worldbuilding_to_dict(*existing));
    }
    return http::Response::json(
        application::world::worldbuilding_to_dict(scope.service.create_worldbuilding(novel_id)));
  });

  group
      .put("/{slug}/worldbuilding",
           [](http::Request& request) {
             const std::string novel_id = request.path_text("slug");
             require_world_novel(novel_id);
             const ordered_json& body = request.json();
             WorldbuildingScope scope;
             // A dimension the request leaves out arrives as null, and one sent without any values
             // arrives as an empty object, so the service can treat the two differently.
             const auto saved = scope.service.update_worldbuilding(
                 novel_id, member_fields(body, "core_rules"), member_fields(body, "geography"),
                 member_fields(body, "society"), member_fields(body, "culture"),
                 member_fields(body, "daily_life"));
             // Receives only the novel id and not the saved record, so it has to run after the
             // save to pick up the new text.
             runtime::refresh_narrative_contract_in_shared_state(novel_id);
             // Takes the dimensions from the saved record and not from the request body, so the
             // hub mirrors what was stored, including dimensions this request did not mention.
             sync_variable_hub(novel_id, application::world::normalized_dimensions(saved));
             return http::Response::json(application::world::worldbuilding_to_dict(saved));
           })
      .body(update_worldbuilding_request());
  return group;
}

}  // namespace vellumor::interfaces
