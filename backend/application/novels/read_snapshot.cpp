#include "application/novels/read_snapshot.h"

#include <exception>

#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::application {

namespace {

auto& read_snapshot_log() {
  static auto logger = logging::get_logger("application.read_snapshot");
  return logger;
}

}  // namespace

bool PersistenceReadSnapshot::begin() noexcept {
  try {
    persistence::SqliteConnection& connection = db_.get_connection();
    if (connection.in_transaction()) return false;
    connection.begin(/*immediate=*/false);
    return true;
  } catch (const std::exception& error) {
    VLOG_DEBUG(read_snapshot_log(), "Reads go on without a shared snapshot: {}", error.what());
    return false;
  }
}

// The thread's connection is the one begin() used: a connection inside a
// transaction is never handed to another thread.
void PersistenceReadSnapshot::end() noexcept {
  try {
    db_.get_connection().commit();
  } catch (const std::exception& error) {
    VLOG_WARN(read_snapshot_log(), "Ending a read snapshot failed: {}", error.what());
    try {
      db_.get_connection().rollback();
    } catch (const std::exception&) {
      // The connection reports its own state at its next statement.
    }
  }
}

}  // namespace vellumor::application
