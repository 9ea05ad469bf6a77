#pragma once

#include <chrono>

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// Waits until the database writer has executed every write that the calling
// thread queued before the call. The novel and chapter use cases answer with
// what the next read must see (a new chapter's number is the stored count
// plus one), so they wait for their own writes before they answer.
class WriteBarrier {
 public:
  virtual ~WriteBarrier() = default;
  // Throws when the writer cannot be reached or `timeout` passes.
  virtual void wait() = 0;
};

// The barrier of the persistence queue: it waits until the writer has
// finished every command queued before the call (commands run and are
// answered in arrival order, each after its commit). On the writer thread,
// and in direct mode (bypass) when the calling thread has queued nothing
// since its last wait, writes are already done and it returns at once.
class PersistenceWriteBarrier final : public WriteBarrier {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{60000};

  // `db` must outlive the barrier.
  explicit PersistenceWriteBarrier(persistence::DatabaseConnection& db,
                                   std::chrono::milliseconds timeout = kDefaultTimeout);

  // Throws persistence::PersistenceQueueNotReady without a queue,
  // persistence::StorageFullError while the disk is full and
  // WriteNotConfirmedError (manuscript_errors.h) when the writer does not
  // answer in time or reports it stopped.
  void wait() override;

 private:
  persistence::DatabaseConnection& db_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace vellumor::application
