#include "application/evolution/evolution_override_service.h"

#include "application/evolution/evolution_patch.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

namespace vellumor::application::evolution {

using Json = nlohmann::ordered_json;

EvolutionOverrideServiceImpl::EvolutionOverrideServiceImpl(persistence::SqliteEvolutionRepository& snapshots)
    : snapshots_(snapshots) {}

Json EvolutionOverrideServiceImpl::apply_overrides(const std::string& novel_id, int chapter_number,
                                                   const Json& patches, const std::string& branch_id) {
  const auto snapshot = snapshots_.get_by_chapter(novel_id, branch_id, chapter_number);
  if (!snapshot) throw ports::SnapshotNotFoundError();
  const Json request = patches.is_array() ? patches : Json::array();
  Json ending;
  try {
    ending = apply_patch(snapshot->machine_state.to_dict(), request);
  } catch (const ports::PatchConflictError& error) {
    snapshots_.mark_blocked(snapshot->snapshot_id, {Json{{"conflict_type", "PATCH_CONFLICT"},
                                                         {"level", "blocking"},
                                                         {"message", error.what()}}});
    throw;
  }
  Json stored = snapshot->human_override_patches.is_array() ? snapshot->human_override_patches : Json::array();
  for (const auto& patch : request) stored.push_back(patch);
  snapshots_.update_overrides(snapshot->snapshot_id, stored, ending);
  const auto updated = snapshots_.get_by_id(snapshot->snapshot_id);
  if (!updated) throw ports::SnapshotNotFoundError();
  return updated->to_dict();
}

}  // namespace vellumor::application::evolution
