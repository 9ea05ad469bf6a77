#pragma once

#include <filesystem>
#include <string>

namespace vellumor::persistence {

// Brings the database file at `db_path` up to date, on a connection of its
// own that is closed at the end: creates the folder, runs `schema.sql` of
// `asset_dir` (with the column additions an older `novels` table needs first),
// adds the columns older tables lack, and runs the tracked migrations of
// `asset_dir`/migrations. Every table comes from the schema script or a
// migration file. Every step can run again without change. A new file gives
// its free pages back to the disk bit by bit (incremental vacuum); an older
// file that does not is converted once, before anything else, by copying it
// whole: only when nothing else holds it, it is at most 1 GiB and the disk
// has twice its size free (otherwise it stays as it is until a later start).
// Throws SqliteError whose text names the file when the file cannot be
// opened, is not a database, or the schema script fails.
void bootstrap_database(const std::string& db_path, const std::filesystem::path& asset_dir);

}  // namespace vellumor::persistence
