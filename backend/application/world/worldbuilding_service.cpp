/*
 * Reads a novel's worldbuilding from the repository, creates a blank one on demand and replaces
 * chosen dimensions with normalised input. An update loads or creates the entity, takes its
 * current views, swaps in the dimensions it was given, then saves the whole entity. The repository
 * reference is the one member, so nothing is cached between calls.
 */
#include "application/world/worldbuilding_service.h"

#include "application/world/worldbuilding_contract.h"
#include "application/world/worldbuilding_slices.h"
#include "common/ids/ids.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"

namespace vellumor::application::world {

using nlohmann::ordered_json;

std::optional<domain::bible::Worldbuilding> WorldbuildingService::get_worldbuilding(
    const std::string& novel_id) {
  return repository_.get_by_novel_id(novel_id);
}

domain::bible::Worldbuilding WorldbuildingService::create_worldbuilding(
    const std::string& novel_id) {
  domain::bible::Worldbuilding worldbuilding =
      domain::bible::make_worldbuilding("wb-" + ids::uuid4_hex().substr(0, 12), novel_id);
  repository_.save_and_wait(worldbuilding);
  return worldbuilding;
}

domain::bible::Worldbuilding WorldbuildingService::update_worldbuilding(
    const std::string& novel_id, const ordered_json& core_rules, const ordered_json& geography,
    const ordered_json& society, const ordered_json& culture, const ordered_json& daily_life) {
  std::optional<domain::bible::Worldbuilding> found = repository_.get_by_novel_id(novel_id);
  // With nothing stored, create_worldbuilding has already saved a blank entity, so a first update
  // saves twice: blank, then filled.
  domain::bible::Worldbuilding worldbuilding =
      found ? std::move(*found) : create_worldbuilding(novel_id);

  // Taken before anything changes, so dimensions the caller leaves out are written back below with
  // the content they had.
  ordered_json views = normalized_dimensions(worldbuilding);
  const std::pair<const char*, const ordered_json*> updates[] = {
      {"core_rules", &core_rules}, {"geography", &geography},   {"society", &society},
      {"culture", &culture},       {"daily_life", &daily_life},
  };
  for (const auto& [key, update] : updates) {
    // The default nullptr arrives as JSON null and fails is_object(); an empty map is skipped too,
    // so passing {} does not clear a dimension.
    if (!update->is_object() || update->empty()) continue;
    ordered_json normalized = normalize_dimension_fields(*update, key);
    // The given map replaces the whole dimension, flat fields included: a
    // field left empty is cleared, or a dimension cleared whole would show
    // its old flat text again (its view falls back to them).
    for (const auto& [dimension, fields] : domain::bible::scalar_dimension_fields()) {
      if (dimension != key) continue;
      for (const std::string& field : fields) {
        *worldbuilding.scalar(field) =
            normalized.contains(field) ? normalized[field].get<std::string>() : "";
      }
    }
    // Moved last because the loop above still reads `normalized`.
    views[key] = std::move(normalized);
  }
  worldbuilding.schema_version = 2;
  worldbuilding.dimensions = std::move(views);
  worldbuilding.updated_at = timestamps::iso_local_naive();
  repository_.save_and_wait(worldbuilding);
  return worldbuilding;
}

}  // namespace vellumor::application::world
