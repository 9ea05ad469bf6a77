#pragma once

#include "application/ports/narrative_state_services.h"
#include "application/worldline/revision_capture.h"
#include "infrastructure/persistence/repositories/worldline_store.h"

namespace vellumor::application::worldline {

// The checkpoints and branches of `novel_checkpoints` and `novel_branches`.
// Writes wait for the writer, so a checkpoint is listed, and its branch head
// moved, once the call returns; the parent and the branch get-or-create are
// decided on the writer, so queued checkpoints never fork a branch by
// accident nor create a branch twice. Built per request; keeps no state.
class UnifiedCheckpointServiceImpl final : public ports::UnifiedCheckpointService {
 public:
  struct Collaborators {
    persistence::DatabaseConnection* db = nullptr;
    domain::ForeshadowingRepository* foreshadowing = nullptr;  // may be null
    VectorStoreSource vectors;                                 // may be empty
    ChapterChangeListener* chapter_listener = nullptr;         // told of a hard reset; may be null
  };

  // `collaborators.db` must outlive the service.
  explicit UnifiedCheckpointServiceImpl(Collaborators collaborators)
      : c_(std::move(collaborators)), store_(*c_.db) {}

  std::string create_checkpoint(const ports::RevisionPointRequest& request) override;
  std::optional<Json> get_checkpoint(const std::string& checkpoint_id) override;
  Json list_checkpoints(const std::string& novel_id) override;
  Json get_checkpoint_graph(const std::string& novel_id) override;
  std::string create_branch(const std::string& novel_id, const std::string& name,
                            const std::string& from_checkpoint_id,
                            const std::optional<std::string>& storyline_id) override;
  std::string merge_branch(const std::string& novel_id, const std::string& source_branch_id,
                           const std::string& target_branch_name,
                           const std::optional<std::string>& name,
                           const std::optional<std::string>& description) override;
  Json list_branches(const std::string& novel_id) override;
  std::optional<Json> get_branch_by_storyline(const std::string& novel_id,
                                              const std::string& storyline_id) override;
  void update_branch(const std::string& novel_id, const std::string& branch_id,
                     const std::optional<std::string>& name,
                     const std::optional<std::string>& storyline_id) override;
  void delete_checkpoint(const std::string& novel_id, const std::string& checkpoint_id) override;
  ports::CheckpointRestoreResult checkout(const std::string& novel_id,
                                          const std::string& checkpoint_id) override;
  ports::CheckpointRestoreResult hard_reset(const std::string& novel_id,
                                            const std::string& checkpoint_id) override;

 private:
  // The stash, the target (checked), and the distinct pointer count.
  ports::CheckpointRestoreResult restore(const std::string& novel_id,
                                         const std::string& checkpoint_id, bool reset);
  std::optional<std::string> branch_head(const std::string& novel_id, const std::string& name);
  // The world slice per chapter number from the main line's evolution snapshots.
  std::map<std::int64_t, Json> world_slices(const std::string& novel_id);
  // Drops the book's automatic chapter checkpoints past the newest kept ones.
  void trim_chapter_checkpoints(const std::string& novel_id);

  Collaborators c_;
  persistence::WorldlineStore store_;
};

// The world slice of one evolution snapshot row (its ending state, delta
// actions and conflicts as stored JSON).
Json world_slice_of(std::int64_t chapter_number, const Json& ending_state,
                    const Json& delta_actions, const Json& conflicts);

}  // namespace vellumor::application::worldline
