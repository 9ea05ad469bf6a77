#pragma once

namespace vellumor::persistence {

class SqliteConnection;

// Busy wait of every connection the handle opens, in milliseconds.
inline constexpr int BUSY_TIMEOUT_MS = 30000;

// Sets, in this order: foreign keys on, WAL journal, busy timeout 30000 ms,
// WAL autocheckpoint 1000 pages, synchronous NORMAL, temp store in memory,
// 256 MiB memory map, 32 MiB page cache. Called on every new connection.
// Throws SqliteError (for example on a file that is not a database).
void apply_standard_pragmas(SqliteConnection& connection);

}  // namespace vellumor::persistence
