#pragma once

#include "application/ports/narrative_state_services.h"
#include "application/worldline/revision_capture.h"
#include "infrastructure/persistence/repositories/snapshot_store.h"

namespace vellumor::application::snapshots {

// The semantic snapshots of `novel_snapshots`. A create waits for the
// writer, so the snapshot is listed once the call returns; a rollback deletes
// the chapters the snapshot did not hold in one transaction, after keeping
// each as a "snapshot_rollback" draft. Built per request; keeps no state.
class SnapshotServiceImpl final : public ports::SnapshotService {
 public:
  struct Collaborators {
    persistence::DatabaseConnection* db = nullptr;
    domain::ForeshadowingRepository* foreshadowing = nullptr;  // may be null
    worldline::VectorStoreSource vectors;                      // may be empty
    application::ChapterChangeListener* chapter_listener =
        nullptr;  // told of a rollback; may be null
  };

  // `collaborators.db` must outlive the service.
  explicit SnapshotServiceImpl(Collaborators collaborators)
      : c_(std::move(collaborators)), store_(*c_.db) {}

  std::string create_snapshot(const ports::RevisionPointRequest& request) override;
  worldline::Json list_snapshots(const std::string& novel_id) override;
  worldline::Json list_snapshots_with_pointers(const std::string& novel_id) override;
  std::optional<worldline::Json> get_snapshot(const std::string& snapshot_id) override;
  bool delete_snapshot(const std::string& snapshot_id,
                       const std::optional<std::string>& novel_id) override;
  ports::SnapshotRollbackResult rollback_to_snapshot(const std::string& novel_id,
                                                     const std::string& snapshot_id) override;

 private:
  Collaborators c_;
  persistence::SnapshotStore store_;
};

}  // namespace vellumor::application::snapshots
