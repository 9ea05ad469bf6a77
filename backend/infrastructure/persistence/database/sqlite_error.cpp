#include "infrastructure/persistence/database/sqlite_error.h"

#include <sqlite3.h>

#include "common/text/unicode.h"

namespace vellumor::persistence {

SqliteError::SqliteError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

SqliteErrorKind SqliteError::kind() const {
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
  if (!is_operational()) return false;
  const std::string lowered = text::ascii_lower(what());
  return lowered.find("locked") != std::string::npos || lowered.find("busy") != std::string::npos;
}

bool is_sqlite_storage_corruption(const std::exception& error) {
  const auto* sqlite_error = dynamic_cast<const SqliteError*>(&error);
  if (sqlite_error == nullptr) return false;
  const std::string lowered = text::ascii_lower(error.what());
  if (sqlite_error->is_operational() &&
      (lowered.find("locked") != std::string::npos || lowered.find("busy") != std::string::npos)) {
    return false;
  }
  return lowered.find("malformed") != std::string::npos ||
         lowered.find("disk image") != std::string::npos ||
         lowered.find("file is not a database") != std::string::npos;
}

}  // namespace vellumor::persistence
