/*
 * Turns story events into a tree of checkpoints and keeps that tree small. The three event methods
 * each describe a checkpoint in a callback and hand it to trigger, which supplies the current head
 * as parent, saves the result and moves the head to it. Chapter and outline events then prune old
 * checkpoints of their own type, while act transitions skip that step. Reading starts from the
 * head for the current state, and from a bounded list of checkpoints for branches. Persistence
 * belongs to the store; the striped mutexes here put the triggers of a story in order.
 */
#include "engine/runtime/checkpoint_manager.h"

#include <array>
#include <mutex>

#include "engine/infrastructure/checkpoint_store.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine {

namespace {

using Map = CheckpointManager::Map;

// Upper bound on the ids fetched by one retention pass; ids past it are not considered in that
// pass.
constexpr int kRetentionScanLimit = 1000;
constexpr int kBranchScanLimit = 200;

auto checkpoint_manager_log() {
  static auto instance = logging::get_logger("engine.checkpoint_manager");
  return instance;
}

// The per-story lock of the triggers: a fixed set of stripes keyed by the
// database file and the story, so memory stays bounded however many stories
// a process sees; two stories sharing a stripe only wait on each other.
std::mutex& story_lock(const std::string& db_path, const std::string& story_id) {
  // Static, so that separately built managers meet at the same mutexes; a member array would let
  // two triggers of one story overlap. The mutexes are not recursive: code running under one must
  // not take a story lock again, even for another story, which may map to the same stripe.
  static std::array<std::mutex, 64> stripes;
  const std::size_t key =
      std::hash<std::string>{}(db_path) ^ (std::hash<std::string>{}(story_id)*31u);
  return stripes[key % stripes.size()];
}

}  // namespace

// The store must not be null, as the methods use it unchecked.
CheckpointManager::CheckpointManager(std::shared_ptr<CheckpointStore> store)
    : store_(std::move(store)) {}

// `make` runs while the lock is held. It receives no parent when the story has no head yet, so the
// first checkpoint becomes a root.
std::string CheckpointManager::trigger(
    const std::string& story_id, bool prune,
    const std::function<Checkpoint(std::optional<CheckpointId>)>& make) {
  std::lock_guard lock(story_lock(store_->handle().db_path(), story_id));
  std::optional<CheckpointId> parent;
  if (auto head = store_->get_head(story_id)) parent = CheckpointId(*head);
  const Checkpoint checkpoint = make(std::move(parent));
  // Saving comes before the head moves: if save throws, the head still names the earlier
  // checkpoint.
  const std::string id = store_->save(checkpoint);
  store_->set_head(story_id, id);
  // Pruning follows set_head so that enforce_retention reads the new checkpoint as the head and
  // spares it.
  if (prune) enforce_retention(story_id, checkpoint.trigger_type);
  return id;
}

std::string CheckpointManager::on_chapter_completed(
    const std::string& story_id, int chapter_number, const Map& story_state,
    const Map& character_masks, const Map& emotion_ledger,
    const std::vector<std::string>& active_foreshadows, const std::string& outline,
    const std::string& recent_summary) {
  // The callback captures the arguments by reference; trigger calls it before returning, so they
  // are still alive.
  const std::string id = trigger(story_id, /*prune=*/true, [&](std::optional<CheckpointId> parent) {
    return Checkpoint::create(story_id, CheckpointType::kChapter,
                              "第" + std::to_string(chapter_number) + "章完成", story_state,
                              character_masks, emotion_ledger, active_foreshadows,
                              std::move(parent), outline, recent_summary);
  });
  VLOG_INFO(checkpoint_manager_log(), "第{}章Checkpoint已创建: {}", chapter_number, id);
  return id;
}

std::string CheckpointManager::on_act_transition(
    const std::string& story_id, domain::StoryPhase from_phase, domain::StoryPhase to_phase,
    const Map& story_state, const Map& character_masks, const Map& emotion_ledger,
    const std::vector<std::string>& active_foreshadows, const std::string& outline) {
  const std::string reason = "幕切换: " + std::string(domain::to_text(from_phase)) + " → " +
                             std::string(domain::to_text(to_phase));
  const std::string id =
      trigger(story_id, /*prune=*/false, [&](std::optional<CheckpointId> parent) {
        return Checkpoint::create(story_id, CheckpointType::kAct, reason, story_state,
                                  character_masks, emotion_ledger, active_foreshadows,
                                  std::move(parent), outline);
      });
  VLOG_INFO(checkpoint_manager_log(), "幕切换Checkpoint已创建（永久保留）: {}", id);
  return id;
}

std::string CheckpointManager::on_outline_change(const std::string& story_id,
                                                 const std::string& change_description,
                                                 const Map& story_state, const Map& character_masks,
                                                 const Map& emotion_ledger,
                                                 const std::vector<std::string>& active_foreshadows,
                                                 const std::string& outline) {
  const std::string id = trigger(story_id, /*prune=*/true, [&](std::optional<CheckpointId> parent) {
    return Checkpoint::create(story_id, CheckpointType::kMilestone,
                              "大纲变更: " + change_description, story_state, character_masks,
                              emotion_ledger, active_foreshadows, std::move(parent), outline);
  });
  VLOG_INFO(checkpoint_manager_log(), "大纲变更Checkpoint已创建: {}", id);
  return id;
}

// Takes no lock itself, because trigger calls it with the story's mutex already held. A type
// without a max_count is permanent and returns 0 at once.
int CheckpointManager::enforce_retention(const std::string& story_id, CheckpointType type) {
  const RetentionPolicy policy = retention_policy(type);
  if (!policy.max_count) return 0;
  const auto ids = store_->list_story_checkpoint_ids(story_id, type, kRetentionScanLimit);
  if (static_cast<int>(ids.size()) <= *policy.max_count) return 0;
  // The head is kept whatever its place: checkpoints stamped in one second
  // have no reliable order, and pruning the head would strand the story.
  const std::optional<std::string> head = store_->get_head(story_id);
  int deleted = 0;
  // Ids come newest first, so those from index max_count on are surplus. With a max_count of 10
  // and 12 ids, indexes 10 and 11 are candidates; if the head sits at 11, one is deleted and 11
  // remain.
  for (std::size_t index = static_cast<std::size_t>(*policy.max_count); index < ids.size();
       ++index) {
    if (head && ids[index] == *head) continue;
    store_->soft_delete(ids[index]);
    ++deleted;
  }
  if (deleted > 0)
    VLOG_INFO(checkpoint_manager_log(), "保留策略执行: 删除了 {} 个 {} Checkpoint", deleted,
              to_text(type));
  return deleted;
}

std::optional<Checkpoint> CheckpointManager::rollback(const std::string& story_id,
                                                      const std::string& checkpoint_id) {
  auto checkpoint = store_->rollback_to(story_id, checkpoint_id);
  if (checkpoint) VLOG_INFO(checkpoint_manager_log(), "⏪ 已回滚到Checkpoint: {}", checkpoint_id);
  return checkpoint;
}

std::optional<Map> CheckpointManager::get_current_state(const std::string& story_id) {
  const auto head = store_->get_head(story_id);
  if (!head) return std::nullopt;
  const auto checkpoint = store_->load(*head);
  if (!checkpoint) return std::nullopt;
  // Starts as an explicit array so that a checkpoint without foreshadows yields [] and not null.
  Map foreshadows = Map::array();
  for (const auto& id : checkpoint->active_foreshadows) foreshadows.push_back(id);
  return Map{{"checkpoint_id", checkpoint->checkpoint_id.value()},
             {"story_state", checkpoint->story_state},
             {"character_masks", checkpoint->character_masks},
             {"emotion_ledger", checkpoint->emotion_ledger},
             {"active_foreshadows", foreshadows},
             {"outline", checkpoint->outline}};
}

// Makes one get_children call per checkpoint scanned, up to kBranchScanLimit of them. A straight
// chain gives an empty result; if B and C both descend from A, A is reported once with both.
std::vector<Map> CheckpointManager::list_branches(const std::string& story_id) {
  std::vector<Map> branches;
  for (const auto& checkpoint :
       store_->list_story_checkpoints(story_id, std::nullopt, kBranchScanLimit)) {
    const auto children = store_->get_children(checkpoint.checkpoint_id.value());
    if (children.size() <= 1) continue;
    Map child_list = Map::array();
    for (const auto& child : children) {
      child_list.push_back({{"id", child.checkpoint_id.value()}, {"reason", child.trigger_reason}});
    }
    branches.push_back({{"branch_point", checkpoint.checkpoint_id.value()},
                        {"reason", checkpoint.trigger_reason},
                        {"children", child_list}});
  }
  return branches;
}

std::shared_ptr<CheckpointManager> make_checkpoint_manager() {
  return std::make_shared<CheckpointManager>(make_checkpoint_store());
}

}  // namespace vellumor::engine
