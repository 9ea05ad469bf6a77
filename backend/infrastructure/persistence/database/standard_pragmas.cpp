#include "infrastructure/persistence/database/standard_pragmas.h"

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

void apply_standard_pragmas(SqliteConnection& connection) {
  connection.execute("PRAGMA foreign_keys=ON");
  connection.execute("PRAGMA journal_mode=WAL");
  // Through the connection, so that a temporarily shortened wait (checkpoint)
  // is restored to this value.
  connection.set_busy_timeout(BUSY_TIMEOUT_MS);
  // No file map and a few megabytes of page cache: a mapped file counts in
  // the process's memory page by page as it is read (the whole database,
  // up to the map's size, after a while), and the cache of the writer filled
  // to 32 MB with chapter pages it only writes. The system's file cache
  // keeps those pages as well, without charging them to this process.
  static constexpr const char* kPragmas[] = {
      "PRAGMA wal_autocheckpoint=1000", "PRAGMA synchronous=NORMAL",
      "PRAGMA temp_store=MEMORY",       "PRAGMA mmap_size=0",
      "PRAGMA cache_size=-4096",
  };
  for (const char* pragma : kPragmas) connection.execute(pragma);
}

// A reader per busy request thread, each with its own page cache: a request
// reads a few pages (a chapter's text goes through once), so a small cache
// serves it as well as a large one, and dozens of them stay small.
void apply_reader_pragmas(SqliteConnection& connection) {
  connection.execute("PRAGMA mmap_size=0");
  connection.execute("PRAGMA cache_size=-128");
}

}  // namespace vellumor::persistence
