#include "infrastructure/persistence/database/standard_pragmas.h"

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

void apply_standard_pragmas(SqliteConnection& connection) {
  connection.execute("PRAGMA foreign_keys=ON");
  connection.execute("PRAGMA journal_mode=WAL");
  // Through the connection, so that a temporarily shortened wait (checkpoint)
  // is restored to this value.
  connection.set_busy_timeout(BUSY_TIMEOUT_MS);
  static constexpr const char* kPragmas[] = {
      "PRAGMA wal_autocheckpoint=1000",
      "PRAGMA synchronous=NORMAL",
      "PRAGMA temp_store=MEMORY",
      "PRAGMA mmap_size=268435456",
      "PRAGMA cache_size=-32768",
  };
  for (const char* pragma : kPragmas) connection.execute(pragma);
}

void apply_reader_pragmas(SqliteConnection& connection) {
  connection.execute("PRAGMA mmap_size=0");
  connection.execute("PRAGMA cache_size=-256");
}

}  // namespace vellumor::persistence
