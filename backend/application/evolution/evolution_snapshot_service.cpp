/*
 * Turns a saved chapter into a snapshot of the story state. The ending state of the latest earlier
 * active snapshot becomes the opening state, the extractor's actions are reduced onto it to give
 * the machine state, and the author's stored patches on top give the ending state that the next
 * chapter opens with. A blocking reducer error or a patch that no longer applies marks the
 * snapshot blocked. Building and marking stale both run under the novel's stripe lock, because
 * each reads and writes the same chain of snapshots.
 */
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
  // The mutexes are not recursive and two novel ids can share a stripe, so a thread that holds one
  // must not ask for another.
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(novel_id) % stripes.size()];
}

namespace {

using Json = nlohmann::ordered_json;
using domain::evolution::ChapterEvolutionSnapshot;
using domain::evolution::EvolutionState;

// Drops from the front, so the list has to be ordered oldest first.
void keep_newest(Json& list, std::size_t kept) {
  if (list.is_array() && list.size() > kept)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kept));
}

bool marks_a_save(const Json& event) {
  if (!event.is_string()) return false;
  const std::string& id = event.get_ref<const std::string&>();
  return id.starts_with("chapter:") && id.find(":saved:") != std::string::npos;
}

// The newest save marks and the newest events told otherwise, in their order.
void keep_newest_events(Json& events) {
  if (!events.is_array()) return;
  Json kept = Json::array();
  std::size_t saves = 0;
  // Walks from the newest event back. Once eight save marks are kept, older ones are skipped
  // without using up room, so the 64 places go to other events.
  for (auto event = events.rbegin(); event != events.rend() && kept.size() < kKeptCompletedEvents;
       ++event) {
    if (marks_a_save(*event) && saves++ >= kKeptSaveEvents) continue;
    kept.push_back(*event);
  }
  // Equal sizes mean nothing was skipped, so the original order stands and the second reversal is
  // not needed.
  if (kept.size() == events.size()) return;
  Json ordered = Json::array();
  for (auto event = kept.rbegin(); event != kept.rend(); ++event)
    ordered.push_back(std::move(*event));
  events = std::move(ordered);
}

void trim_applied_ids(EvolutionState& state) {
  keep_newest(state.applied_action_ids, kKeptAppliedActionIds);
  keep_newest_events(state.completed_events);
}

// Whether a rebuild gives the chapter's stored snapshot again: same opening,
// actions, states and outcome.
bool same_build(const ChapterEvolutionSnapshot& stored, const ChapterEvolutionSnapshot& built) {
  // Snapshot id, timestamps and source_refs are left out of the comparison; the id is new in every
  // build and would make each one look changed.
  const Json before = stored.to_dict();
  const Json after = built.to_dict();
  for (const char* key : {"status", "opening_state", "delta_actions", "machine_state",
                          "human_override_patches", "ending_state", "conflicts"}) {
    if (before.value(key, Json()) != after.value(key, Json())) return false;
  }
  return true;
}

}  // namespace

EvolutionSnapshotServiceImpl::EvolutionSnapshotServiceImpl(
    persistence::SqliteEvolutionRepository& snapshots, ports::EvolutionActionExtractor& extractor)
    : snapshots_(snapshots), extractor_(extractor) {}

ChapterEvolutionSnapshot EvolutionSnapshotServiceImpl::build_after_chapter_saved(
    const std::string& novel_id, int chapter_number, const std::string& content,
    const std::string& branch_id, const Json& evidence) {
  std::lock_guard<std::mutex> serialised(evolution_build_lock_for(novel_id));
  // Both reads happen under the lock, so no other build in this process can replace these rows
  // before the save below.
  const auto previous = snapshots_.get_latest_active_before(novel_id, branch_id, chapter_number);
  const auto current = snapshots_.get_by_chapter(novel_id, branch_id, chapter_number);

  ChapterEvolutionSnapshot snapshot;
  snapshot.snapshot_id = ids::uuid4();
  snapshot.novel_id = novel_id;
  snapshot.branch_id = branch_id;
  snapshot.chapter_number = chapter_number;
  // With no earlier active snapshot, as for a first chapter, the story starts from the empty
  // state.
  snapshot.opening_state = previous ? previous->ending_state : EvolutionState::empty();
  snapshot.delta_actions = extractor_.extract(novel_id, chapter_number, content, evidence);
  auto reduced =
      domain::evolution::EvolutionReducer::reduce(snapshot.opening_state, snapshot.delta_actions);
  // Trimmed before the state is copied into the ending state and compared with the stored one, so
  // both states stay short and like is compared with like.
  trim_applied_ids(reduced.state);
  snapshot.machine_state = std::move(reduced.state);
  snapshot.status = "active";
  // Every error is recorded as a conflict, but only a blocking one changes the status.
  for (const auto& error : reduced.errors) {
    snapshot.conflicts.push_back(error.to_dict());
    if (error.level == "blocking") snapshot.status = "blocked";
  }
  // The author's patches belong to the chapter, so a rebuild carries them over from the snapshot
  // it replaces.
  snapshot.human_override_patches = current && current->human_override_patches.is_array()
                                        ? current->human_override_patches
                                        : Json::array();
  // Stays the plain machine state when there are no patches, when the reduction was blocked or
  // when a patch fails.
  snapshot.ending_state = snapshot.machine_state;
  if (!snapshot.human_override_patches.empty() && snapshot.status != "blocked") {
    try {
      snapshot.ending_state = EvolutionState::from_dict(
          apply_patch(snapshot.machine_state.to_dict(), snapshot.human_override_patches));
    } catch (const ports::PatchConflictError& error) {
      snapshot.status = "blocked";
      snapshot.conflicts.push_back(
          Json{{"conflict_type", "PATCH_CONFLICT"},
               {"level", "blocking"},
               {"message", error.what()},
               {"resolution_status", "open"},
               {"payload", Json{{"patches", snapshot.human_override_patches}}}});
    }
  }
  snapshot.source_refs =
      Json::array({Json{{"type", "chapter"}, {"chapter_number", chapter_number}}});
  // A save that changes nothing in the story state keeps the stored
  // snapshot, and the later chapters keep theirs: every save of an edited
  // chapter wrote a whole new copy and made the rest of the book stale.
  if (current && current->status != "stale" && same_build(*current, snapshot)) return *current;
  snapshot.created_at = domain::evolution::utcnow_iso();
  snapshot.updated_at = snapshot.created_at;
  snapshots_.save_superseding(snapshot);
  return snapshot;
}

// Rebuilds nothing itself: it marks the snapshots, and the stale status makes the next save of
// each chapter store a new one.
Json EvolutionSnapshotServiceImpl::replay_from(const std::string& novel_id, int chapter_number,
                                               const std::string& branch_id) {
  std::lock_guard<std::mutex> serialised(evolution_build_lock_for(novel_id));
  const int stale = snapshots_.mark_stale_from(novel_id, branch_id, chapter_number);
  return Json{
      {"novel_id", novel_id},
      {"branch_id", branch_id},
      {"from_chapter", chapter_number},
      {"stale_count", stale},
      {"message", "snapshots marked stale; chapters will rebuild evolution snapshots when saved"}};
}

}  // namespace vellumor::application::evolution
