#include "application/novels/write_barrier.h"

#include <stdexcept>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "infrastructure/persistence/queue/persistence_command.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "common/text/whole_message.h"

namespace vellumor::application {

PersistenceWriteBarrier::PersistenceWriteBarrier(persistence::DatabaseConnection& db, std::chrono::milliseconds timeout)
    : db_(db), timeout_(timeout) {}

void PersistenceWriteBarrier::wait() {
  // A queued write that met a full disk is only logged by the writer; the
  // caller must not answer as if it had been stored.
  if (db_.is_direct_mode()) {
    if (persistence::storage_is_full()) throw persistence::StorageFullError();
    return;
  }
  auto& queue = persistence::get_persistence_queue();
  if (!queue.get_queue()) throw persistence::PersistenceQueueNotReady("持久化队列未就绪，无法确认写入");
  const auto result = queue.await_queued(timeout_);
  if (persistence::storage_is_full() || (!result.ok && persistence::is_storage_full_code(result.sqlite_code))) {
    throw persistence::StorageFullError();
  }
  if (!result.ok) throw vellumor::text::RuntimeError("Database writer did not confirm the write: " + result.error);
}

}  // namespace vellumor::application
