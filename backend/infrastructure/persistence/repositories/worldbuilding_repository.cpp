/*
 * Maps a worldbuilding entity to and from its database row. Reading fills the scalar columns by
 * name and cleans the stored dimension document; both kinds of save build the same positional
 * parameters and differ only in whether they wait for the commit. The contract is consulted only
 * when a save normalizes the dimensions.
 */
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/routed_write.h"
#include "infrastructure/persistence/repositories/worldbuilding_contract.h"
#include "infrastructure/prompts/library/row_values.h"

namespace vellumor::persistence {
namespace {

using domain::bible::Worldbuilding;
using infrastructure::prompts::row_int;
using infrastructure::prompts::row_text;
using ordered = nlohmann::ordered_json;

// Serves both directions: reads look up each column by name, saves push the values by position.
// The order must therefore match the column list of kSaveWorldbuildingSql, and each name must be
// one that Worldbuilding::scalar() knows, since its result is dereferenced unchecked.
constexpr const char* kScalarColumns[] = {
    "power_system", "physics_rules", "magic_tech",     "terrain",      "climate", "resources",
    "ecology",      "politics",      "economy",        "class_system", "history", "religion",
    "taboos",       "food_clothing", "language_slang", "entertainment"};

std::string value_text(const ordered& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : text::str(value);
}

}  // namespace

WorldbuildingRepository::WorldbuildingRepository(std::string db_path,
                                                 const domain::bible::DimensionFields* contract)
    : db_path_(std::move(db_path)), contract_(contract) {}

// Filters in two steps, fields first and then dimensions. For example
// {"a":{"x":null,"y":"fog"},"b":[]} becomes {"a":{"y":"fog"}}: x turns into empty text and b is
// not an object.
ordered WorldbuildingRepository::decode_dimensions(const std::string& stored) {
  ordered result = ordered::object();
  if (stored.empty()) return result;
  // With exceptions off, malformed text gives a discarded value, which the next line turns into an
  // empty result.
  const ordered document = ordered::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return result;
  for (const auto& [dimension, block] : document.items()) {
    if (!block.is_object()) continue;
    ordered kept = ordered::object();
    for (const auto& [field, value] : block.items()) {
      std::string field_text = value_text(value);
      if (!text::is_blank(field_text)) kept[field] = std::move(field_text);
    }
    if (!kept.empty()) result[dimension] = std::move(kept);
  }
  return result;
}

std::optional<Worldbuilding> WorldbuildingRepository::get_by_novel_id(const std::string& novel_id) {
  auto row = get_database(db_path_).fetch_one("SELECT * FROM worldbuilding WHERE novel_id = ?",
                                              nlohmann::json::array({novel_id}));
  if (!row) return std::nullopt;
  Worldbuilding world;
  world.id = row_text(*row, "id");
  world.novel_id = row_text(*row, "novel_id");
  for (const char* column : kScalarColumns) *world.scalar(column) = row_text(*row, column);
  const auto version = row_int(*row, "schema_version", 1);
  world.schema_version = version == 0 ? 1 : static_cast<int>(version);
  world.dimensions = decode_dimensions(row_text(*row, "dimensions"));
  world.created_at = row_text(*row, "created_at");
  world.updated_at = row_text(*row, "updated_at");
  return world;
}

namespace {
// The 22 placeholders are filled by save_params(): 2 ids, 16 scalars, then version, dimensions and
// the two timestamps. A column added here needs its value at the same position there.
constexpr char kSaveWorldbuildingSql[] =
    "INSERT OR REPLACE INTO worldbuilding (id, novel_id, power_system, physics_rules, magic_tech, "
    "terrain, "
    "climate, resources, ecology, politics, economy, class_system, history, religion, taboos, "
    "food_clothing, language_slang, entertainment, schema_version, dimensions, created_at, "
    "updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace

void WorldbuildingRepository::save(const Worldbuilding& world) {
  routed_write(get_database(db_path_), kSaveWorldbuildingSql, save_params(world));
}

void WorldbuildingRepository::save_and_wait(const Worldbuilding& world) {
  get_database(db_path_).execute_and_wait(kSaveWorldbuildingSql, save_params(world));
}

// Runs on the calling thread before the write is handed over, so the timestamps are those of the
// call, not of the commit.
nlohmann::json WorldbuildingRepository::save_params(const Worldbuilding& world) const {
  nlohmann::json params = nlohmann::json::array({world.id, world.novel_id});
  for (const char* column : kScalarColumns) params.push_back(*world.scalar(column));
  params.push_back(world.schema_version > 0 ? world.schema_version : 2);
  params.push_back(json_text::dump_unescaped(
      world.normalized_dimensions(contract_ ? *contract_ : worldbuilding_contract())));
  // REPLACE writes a whole new row, so the old creation time survives only if the entity carries
  // it. The entity's own updated_at is ignored.
  params.push_back(world.created_at.empty() ? timestamps::iso_local_naive() : world.created_at);
  params.push_back(timestamps::iso_local_naive());
  return params;
}

void WorldbuildingRepository::delete_by_novel_id(const std::string& novel_id) {
  routed_write(get_database(db_path_), "DELETE FROM worldbuilding WHERE novel_id = ?",
               nlohmann::json::array({novel_id}));
}

}  // namespace vellumor::persistence
