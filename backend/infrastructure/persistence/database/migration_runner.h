#pragma once

#include <filesystem>

namespace vellumor::persistence {

class SqliteConnection;

// Runs every "*.sql" file directly in `migrations_dir`, in ascending order of
// name, once each: applied names are recorded in `migrations_applied`, which
// the schema script creates (without it every file runs untracked). A file
// that fails is logged with its name and tried again at the next start, unless
// its error says the work is already there ("already exists", "duplicate
// column") or cannot be done here ("no such function"). Never throws: every
// outcome is logged.
void apply_migration_files(SqliteConnection& connection,
                           const std::filesystem::path& migrations_dir);

// Runs every file again, without tracking. Used when the tracking table is
// missing.
void apply_migration_files_legacy(SqliteConnection& connection,
                                  const std::filesystem::path& migrations_dir);

}  // namespace vellumor::persistence
