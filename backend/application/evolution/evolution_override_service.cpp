#include "application/evolution/evolution_override_service.h"

#include <mutex>
#include <stdexcept>

#include "application/evolution/evolution_build_lock.h"
#include "application/evolution/evolution_patch.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

namespace vellumor::application::evolution {

using Json = nlohmann::ordered_json;

namespace {

// A rebuild per round would have to land between each read and write.
constexpr int kSupersededRetries = 5;

}  // namespace

EvolutionOverrideServiceImpl::EvolutionOverrideServiceImpl(
    persistence::SqliteEvolutionRepository& snapshots)
    : snapshots_(snapshots) {}

Json EvolutionOverrideServiceImpl::apply_overrides(const std::string& novel_id, int chapter_number,
                                                   const Json& patches,
                                                   const std::string& branch_id) {
  const Json request = patches.is_array() ? patches : Json::array();
  // Rebuilds of this process wait; one of another process can still
  // supersede the snapshot between the read and the write, which the
  // read-back shows (stale) and the next round corrects.
  std::lock_guard<std::mutex> serialised(evolution_build_lock_for(novel_id));
  for (int round = 0; round < kSupersededRetries; ++round) {
    const auto snapshot = snapshots_.get_by_chapter(novel_id, branch_id, chapter_number);
    if (!snapshot) throw ports::SnapshotNotFoundError();
    Json stored = snapshot->human_override_patches.is_array() ? snapshot->human_override_patches
                                                              : Json::array();
    for (const auto& patch : request) stored.push_back(patch);
    Json ending;
    try {
      ending = apply_patch(snapshot->machine_state.to_dict(), stored);
    } catch (const ports::PatchConflictError& error) {
      snapshots_.mark_blocked(snapshot->snapshot_id, {Json{{"conflict_type", "PATCH_CONFLICT"},
                                                           {"level", "blocking"},
                                                           {"message", error.what()}}});
      throw;
    }
    snapshots_.update_overrides(snapshot->snapshot_id, stored, ending);
    const auto updated = snapshots_.get_by_id(snapshot->snapshot_id);
    if (!updated) throw ports::SnapshotNotFoundError();
    if (updated->status != "stale") return updated->to_dict();
  }
  throw std::runtime_error("本章状态正被反复重建，修正未能写入，请稍后重试");
}

}  // namespace vellumor::application::evolution
