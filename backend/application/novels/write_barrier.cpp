#include "application/novels/write_barrier.h"

#include <cstdint>
#include <stdexcept>

#include "application/novels/manuscript_errors.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/queue/persistence_command.h"
#include "infrastructure/persistence/queue/persistence_queue.h"

namespace vellumor::application {

namespace {

auto& write_barrier_log() {
  static auto logger = logging::get_logger("application.write_barrier");
  return logger;
}

// How many commands the calling thread had queued when its last wait ended.
thread_local std::uint64_t t_queued_when_last_waited = 0;

}  // namespace

PersistenceWriteBarrier::PersistenceWriteBarrier(persistence::DatabaseConnection& db,
                                                 std::chrono::milliseconds timeout)
    : db_(db), timeout_(timeout) {}

void PersistenceWriteBarrier::wait() {
  // A queued write that met a full disk is only logged by the writer; the
  // caller must not answer as if it had been stored.
  //
  // Direct mode says how this thread writes now, not how it wrote: a bypass
  // that another thread holds makes every thread's writes direct while it
  // lasts, yet what this thread queued before is still waiting for the
  // writer. The writer itself never waits for its own queue.
  const std::uint64_t queued = persistence::commands_queued_by_this_thread();
  auto& queue = persistence::get_persistence_queue();
  const bool own_writes_pending =
      queued != t_queued_when_last_waited && queue.is_consumer_running();
  if (persistence::is_sqlite_writer_thread() || (db_.is_direct_mode() && !own_writes_pending)) {
    if (persistence::storage_is_full()) throw persistence::StorageFullError();
    return;
  }
  if (!queue.get_queue())
    throw persistence::PersistenceQueueNotReady("持久化队列未就绪，无法确认写入");
  const auto result = queue.await_queued(timeout_);
  if (persistence::storage_is_full() ||
      (!result.ok && persistence::is_storage_full_code(result.sqlite_code))) {
    throw persistence::StorageFullError();
  }
  if (!result.ok) {
    // The write may still be stored after this answer: the author is told
    // it is unconfirmed, not that it failed; the writer's own words go to
    // the log.
    VLOG_WARN(write_barrier_log(), "Database writer did not confirm the write: {}", result.error);
    throw WriteNotConfirmedError(kWriteNotConfirmedMessage);
  }
  t_queued_when_last_waited = queued;
}

}  // namespace vellumor::application
