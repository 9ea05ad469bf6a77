#include "application/evolution/evolution_snapshot_service.h"

#include <array>
#include <functional>
#include <mutex>

#include "application/evolution/evolution_build_lock.h"
#include "application/evolution/evolution_patch.h"
#include "common/ids/ids.h"
#include "domain/evolution/evolution_reducer.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

namespace vellumor::application::evolution {

// One lock per novel would grow with the novels; a fixed set of stripes keeps
// builds of one novel in order and rarely makes two novels wait.
std::mutex& evolution_build_lock_for(const std::string& novel_id) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(novel_id) % stripes.size()];
}

namespace {

using Json = nlohmann::ordered_json;
using domain::evolution::ChapterEvolutionSnapshot;
using domain::evolution::EvolutionState;

void trim_applied_ids(EvolutionState& state) {
  Json& ids = state.applied_action_ids;
  if (ids.is_array() && ids.size() > kKeptAppliedActionIds) {
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(kKeptAppliedActionIds));
  }
}

}  // namespace

EvolutionSnapshotServiceImpl::EvolutionSnapshotServiceImpl(persistence::SqliteEvolutionRepository& snapshots,
                                                           ports::EvolutionActionExtractor& extractor)
    : snapshots_(snapshots), extractor_(extractor) {}

ChapterEvolutionSnapshot EvolutionSnapshotServiceImpl::build_after_chapter_saved(const std::string& novel_id,
                                                                                 int chapter_number,
                                                                                 const std::string& content,
                                                                                 const std::string& branch_id,
                                                                                 const Json& evidence) {
  std::lock_guard<std::mutex> serialised(evolution_build_lock_for(novel_id));
  const auto previous = snapshots_.get_latest_active_before(novel_id, branch_id, chapter_number);
  const auto current = snapshots_.get_by_chapter(novel_id, branch_id, chapter_number);

  ChapterEvolutionSnapshot snapshot;
  snapshot.snapshot_id = ids::uuid4();
  snapshot.novel_id = novel_id;
  snapshot.branch_id = branch_id;
  snapshot.chapter_number = chapter_number;
  snapshot.opening_state = previous ? previous->ending_state : EvolutionState::empty();
  snapshot.delta_actions = extractor_.extract(novel_id, chapter_number, content, evidence);
  auto reduced = domain::evolution::EvolutionReducer::reduce(snapshot.opening_state, snapshot.delta_actions);
  trim_applied_ids(reduced.state);
  snapshot.machine_state = std::move(reduced.state);
  snapshot.status = "active";
  for (const auto& error : reduced.errors) {
    snapshot.conflicts.push_back(error.to_dict());
    if (error.level == "blocking") snapshot.status = "blocked";
  }
  snapshot.human_override_patches =
      current && current->human_override_patches.is_array() ? current->human_override_patches : Json::array();
  snapshot.ending_state = snapshot.machine_state;
  if (!snapshot.human_override_patches.empty() && snapshot.status != "blocked") {
    try {
      snapshot.ending_state =
          EvolutionState::from_dict(apply_patch(snapshot.machine_state.to_dict(), snapshot.human_override_patches));
    } catch (const ports::PatchConflictError& error) {
      snapshot.status = "blocked";
      snapshot.conflicts.push_back(Json{{"conflict_type", "PATCH_CONFLICT"},
                                        {"level", "blocking"},
                                        {"message", error.what()},
                                        {"resolution_status", "open"},
                                        {"payload", Json{{"patches", snapshot.human_override_patches}}}});
    }
  }
  snapshot.source_refs = Json::array({Json{{"type", "chapter"}, {"chapter_number", chapter_number}}});
  snapshot.created_at = domain::evolution::utcnow_iso();
  snapshot.updated_at = snapshot.created_at;
  snapshots_.save_superseding(snapshot);
  return snapshot;
}

Json EvolutionSnapshotServiceImpl::replay_from(const std::string& novel_id, int chapter_number,
                                               const std::string& branch_id) {
  std::lock_guard<std::mutex> serialised(evolution_build_lock_for(novel_id));
  const int stale = snapshots_.mark_stale_from(novel_id, branch_id, chapter_number);
  return Json{{"novel_id", novel_id},
              {"branch_id", branch_id},
              {"from_chapter", chapter_number},
              {"stale_count", stale},
              {"message", "snapshots marked stale; chapters will rebuild evolution snapshots when saved"}};
}

}  // namespace vellumor::application::evolution
