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

// A request thread's own read connection: no memory map and a 256 KiB page
// cache (the tree's inner pages) instead of the standard 256 MiB map and
// 32 MiB cache. The server has a hundred and more threads, each with such a
// connection, and each map or cache of the same file counts again in the
// process's memory; the leaf pages come from the system's file cache either
// way. Applied after the standard pragmas.
void apply_reader_pragmas(SqliteConnection& connection);

}  // namespace vellumor::persistence
