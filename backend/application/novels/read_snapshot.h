#pragma once

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// One point in time for the reads of one answer on the calling thread. A
// book's record is read in several queries (the row, its stage, its bible
// and outline flags, its chapters): inside one snapshot they agree with
// each other, and the store begins and ends one read instead of one per
// query.
class ReadSnapshot {
 public:
  virtual ~ReadSnapshot() = default;
  // Begins a snapshot unless the thread is inside one (or a transaction)
  // already; true when this call began it and end() must follow. Never throws:
  // without a snapshot each query reads on its own, as always.
  virtual bool begin() noexcept = 0;
  virtual void end() noexcept = 0;
};

// Holds `snapshot` (may be null) for a scope.
class SnapshotScope {
 public:
  explicit SnapshotScope(ReadSnapshot* snapshot)
      : snapshot_(snapshot != nullptr && snapshot->begin() ? snapshot : nullptr) {}
  ~SnapshotScope() {
    if (snapshot_ != nullptr) snapshot_->end();
  }
  SnapshotScope(const SnapshotScope&) = delete;
  SnapshotScope& operator=(const SnapshotScope&) = delete;

 private:
  ReadSnapshot* snapshot_;
};

// The snapshot of the thread's own connection to `db`: a deferred
// transaction that only reads, ended by its commit.
class PersistenceReadSnapshot final : public ReadSnapshot {
 public:
  // `db` must outlive the snapshot.
  explicit PersistenceReadSnapshot(persistence::DatabaseConnection& db) : db_(db) {}
  bool begin() noexcept override;
  void end() noexcept override;

 private:
  persistence::DatabaseConnection& db_;
};

}  // namespace vellumor::application
