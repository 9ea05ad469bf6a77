#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/novel/story_phase.h"
#include "engine/core/checkpoint/checkpoint.h"

namespace vellumor::engine {

class CheckpointStore;

// Creates checkpoints on story events, moves the head, prunes old
// checkpoints and lists branches. Each trigger reads the head, saves a child
// of it, moves the head and prunes, as one step per story: triggers of one
// story are serialised across every manager of the process (one per request
// is normal), so two of them cannot read the same head and fork the tree by
// accident. Triggers of different stories run in parallel.
//
// Thread safety: any thread.
class CheckpointManager {
 public:
  using Map = nlohmann::ordered_json;

  explicit CheckpointManager(std::shared_ptr<CheckpointStore> store);

  // A chapter checkpoint "第{n}章完成", pruned to the 10 newest. Throws what
  // the store's save throws; nothing further happens then.
  std::string on_chapter_completed(const std::string& story_id, int chapter_number,
                                   const Map& story_state, const Map& character_masks,
                                   const Map& emotion_ledger,
                                   const std::vector<std::string>& active_foreshadows,
                                   const std::string& outline = "",
                                   const std::string& recent_summary = "");
  // A permanent act checkpoint "幕切换: {from} → {to}".
  std::string on_act_transition(const std::string& story_id, domain::StoryPhase from_phase,
                                domain::StoryPhase to_phase, const Map& story_state,
                                const Map& character_masks, const Map& emotion_ledger,
                                const std::vector<std::string>& active_foreshadows,
                                const std::string& outline = "");
  // A milestone checkpoint "大纲变更: {description}", pruned to the 5 newest.
  std::string on_outline_change(const std::string& story_id, const std::string& change_description,
                                const Map& story_state, const Map& character_masks,
                                const Map& emotion_ledger,
                                const std::vector<std::string>& active_foreshadows,
                                const std::string& outline = "");

  std::optional<Checkpoint> rollback(const std::string& story_id, const std::string& checkpoint_id);
  // checkpoint_id, story_state, character_masks, emotion_ledger,
  // active_foreshadows, outline of the active head; absent otherwise.
  std::optional<Map> get_current_state(const std::string& story_id);
  // Checkpoints with two or more active children, newest first: branch_point,
  // reason, children [{id, reason}] oldest first.
  std::vector<Map> list_branches(const std::string& story_id);

  // Soft-deletes the story's active checkpoints of `type` beyond the newest
  // `max_count` of its retention row, never the current head. Returns the
  // number soft-deleted.
  int enforce_retention(const std::string& story_id, CheckpointType type);

 private:
  // Reads the head, saves `make(head)`, moves the head to it and, when
  // `prune` holds, enforces retention; all under the story's lock.
  std::string trigger(const std::string& story_id, bool prune,
                      const std::function<Checkpoint(std::optional<CheckpointId> parent)>& make);

  const std::shared_ptr<CheckpointStore> store_;
};

// A manager over a fresh store of the process's database (`get_database`):
// what the checkpoint routes and the `get_checkpoint_manager` provider build
// per call.
std::shared_ptr<CheckpointManager> make_checkpoint_manager();

}  // namespace vellumor::engine
