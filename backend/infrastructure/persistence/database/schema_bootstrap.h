#pragma once

#include <filesystem>
#include <string>

namespace vellumor::persistence {

// Brings the database file at `db_path` up to date, on a connection of its
// own that is closed at the end: creates the folder, runs `schema.sql` of
// `asset_dir` (with the column additions an older `novels` table needs first),
// adds the columns older tables lack, and runs the tracked migrations of
// `asset_dir`/migrations, keys the memory atoms' identity index by a digest
// of their text span (key_memory_atoms_by_span_digest), then fills the missing chapter word counts
// (backfill_chapter_words). Every table comes from the schema script or a
// migration file. Every step can run again without change. A new file gives
// its free pages back to the disk bit by bit (incremental vacuum); an older
// file that does not is converted once, before anything else, by copying it
// whole: only when nothing else holds it, it is at most 1 GiB and the disk
// has twice its size free (otherwise it stays as it is until a later start).
// Throws SqliteError whose text names the file when the file cannot be
// opened, is not a database, or the schema script fails.
void bootstrap_database(const std::string& db_path, const std::filesystem::path& asset_dir);

class SqliteConnection;

// Fills the kept word count (`chapters.content_words`, text::count_words) of
// every chapter that has none: rows from before the column, and texts
// written since the last start by a path other than the chapter store. A
// batch of rows at a time, each batch its own transaction, so a start holds
// no more than one batch of text at once. Never throws: a failure is logged
// and the rows left for the list to count and the next start to fill.
void backfill_chapter_words(SqliteConnection& connection);

}  // namespace vellumor::persistence
