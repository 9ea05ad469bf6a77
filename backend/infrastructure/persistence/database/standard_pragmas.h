#pragma once

namespace vellumor::persistence {

class SqliteConnection;

// Busy wait of every connection the handle opens, in milliseconds.
inline constexpr int BUSY_TIMEOUT_MS = 30000;

// Sets, in this order: foreign keys on, WAL journal, busy timeout 30000 ms,
// WAL autocheckpoint 1000 pages, synchronous NORMAL, temp store in memory,
// no memory map, 4 MiB page cache. Called on every new connection.
// Throws SqliteError (for example on a file that is not a database).
void apply_standard_pragmas(SqliteConnection& connection);

// A request thread's own read connection: a 128 KiB page cache (the tree's
// inner pages) instead of the standard 4 MiB. The server has a hundred and
// more threads, each with such a connection, and each cache of the same file
// counts again in the process's memory; the leaf pages come from the system's
// file cache either way. A batch that rereads its tables widens it for its
// length (WideReadScope). Applied after the standard pragmas.
void apply_reader_pragmas(SqliteConnection& connection);

}  // namespace vellumor::persistence
