#pragma once

#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/write_turn.h"

// Writes that trim a store beside the writer: the store reads what to drop
// outside this process's write turn and takes the turn only for the writes,
// so that the saves and digests waiting for it do not wait behind the reads;
// then the file gives the room back to the disk.
namespace vellumor::persistence {

// Runs `writes` on `connection` in this process's write turn. A write that
// fails is rolled back before the turn is handed back: the thread would
// otherwise hold the file's lock without it.
template <typename Writes>
auto write_in_turn(SqliteConnection& connection, Writes&& writes) {
  const WriteTurn turn;
  try {
    return writes();
  } catch (...) {
    if (connection.in_transaction()) connection.rollback();
    throw;
  }
}

// Free file pages beyond this many are handed back to the disk. The stores
// that trim free and fill about their budget's worth over and over: handing
// back each trim's pages moved pages of the file on every call, for pages
// the next calls took again.
inline constexpr long long kKeptFreePages = 1024;

// Hands the free pages past kKeptFreePages back to the disk (incremental
// vacuum), a few megabytes at a time, so that the file shrinks as texts are
// dropped without one long write: each step takes the write turn of its own.
void release_free_pages(SqliteConnection& connection);

}  // namespace vellumor::persistence
