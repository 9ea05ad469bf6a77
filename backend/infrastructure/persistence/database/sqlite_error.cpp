/*
 * Turns SQLite result codes and message texts into decisions callers can act on. Constructing an
 * SqliteError already records a full disk or a damaged file in the shared storage state; the
 * classifiers afterwards only read the exception. Lock and corruption checks go by message text,
 * the storage failure pair by result code.
 */
#include "infrastructure/persistence/database/sqlite_error.h"

#include <sqlite3.h>

#include "common/text/unicode.h"
#include "infrastructure/persistence/database/storage_state.h"

namespace vellumor::persistence {

// Every SQLite failure passes here, on the thread that will answer for it
// (the writer's failures are raised again on their waiter's thread), so this
// is where a full disk or a damaged file is noted for the request.
SqliteError::SqliteError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {
  if (is_storage_full_code(code)) {
    // Sets only this thread's fault; the process-wide full flag and failure count change in
    // note_storage_full. Damage, below, is noted process-wide at once.
    note_thread_storage_fault(StorageFault::kFull);
  } else if (is_storage_damaged_code(code)) {
    note_storage_damaged();
  }
}

SqliteErrorKind SqliteError::kind() const {
  // The low byte decides, so SQLITE_CONSTRAINT_UNIQUE (2067) gives 2067 & 0xff = 19,
  // SQLITE_CONSTRAINT, and counts as kIntegrity.
  switch (primary_code()) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return SqliteErrorKind::kIntegrity;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return SqliteErrorKind::kDatabase;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return SqliteErrorKind::kProgramming;
    default:
      return SqliteErrorKind::kOperational;
  }
}

bool SqliteError::is_locked_or_busy() const {
  // Without this, a constraint message naming a column such as "locked" would pass for a lock.
  if (!is_operational()) return false;
  const std::string lowered = text::ascii_lower(what());
  return lowered.find("locked") != std::string::npos || lowered.find("busy") != std::string::npos;
}

bool is_sqlite_storage_corruption(const std::exception& error) {
  const auto* sqlite_error = dynamic_cast<const SqliteError*>(&error);
  if (sqlite_error == nullptr) return false;
  const std::string lowered = text::ascii_lower(error.what());
  // Tested first, so a lock wins even when its text also holds one of the corruption phrases.
  if (sqlite_error->is_operational() &&
      (lowered.find("locked") != std::string::npos || lowered.find("busy") != std::string::npos)) {
    return false;
  }
  return lowered.find("malformed") != std::string::npos ||
         lowered.find("disk image") != std::string::npos ||
         lowered.find("file is not a database") != std::string::npos;
}

bool is_storage_failure(const std::exception& error) {
  // StorageFullError is no SqliteError and carries no code, so it needs its own test.
  if (dynamic_cast<const StorageFullError*>(&error) != nullptr) return true;
  const auto* sqlite_error = dynamic_cast<const SqliteError*>(&error);
  return sqlite_error != nullptr && (is_storage_full_code(sqlite_error->code()) ||
                                     is_storage_damaged_code(sqlite_error->code()));
}

std::optional<std::string> storage_failure_message(const std::exception& error) {
  if (!is_storage_failure(error)) return std::nullopt;
  const auto* sqlite_error = dynamic_cast<const SqliteError*>(&error);
  if (sqlite_error != nullptr && is_storage_damaged_code(sqlite_error->code()))
    return kStorageDamagedMessage;
  // Past the two checks above only a full disk is left: a StorageFullError or SQLite's full code.
  return kStorageFullMessage;
}

}  // namespace vellumor::persistence
