/*
 * Brings a database up to date by running a directory's SQL files in order of name and logging how
 * each went. The tracked run loads the recorded names once, skips those files, and records a name
 * after its script has succeeded. When the tracking table is missing or cannot be queried, the
 * untracked run takes over. A script that fails does not stop the ones after it; the error's kind
 * and the words of its message decide whether it still counts as applied.
 */
#include "infrastructure/persistence/database/migration_runner.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"

namespace vellumor::persistence {
namespace {

auto& migration_runner_log() {
  static auto logger = logging::get_logger("persistence.migrations");
  return logger;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Subdirectories are not entered, and the extension is compared by case, so "a.SQL" is left out.
std::vector<std::filesystem::path> sql_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".sql")
      files.push_back(entry.path());
  }
  // Directory iteration has no fixed order. Names compare as text, not as numbers: "10_x.sql" runs
  // before "9_x.sql", while "09_x.sql" runs before "10_x.sql".
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A name already present is ignored rather than an error. The commit covers the name and any work
// of the script that is still uncommitted.
void record(SqliteConnection& connection, const std::string& name) {
  connection.execute("INSERT OR IGNORE INTO migrations_applied (migration_file) VALUES (?)",
                     nlohmann::json::array({name}));
  connection.commit();
}

void log_missing_dir(const std::filesystem::path& dir) {
  VLOG_WARN(migration_runner_log(), "未找到迁移目录（将仅依赖 schema.sql 与代码内补丁）: {}",
            dir.string());
}

}  // namespace

void apply_migration_files(SqliteConnection& connection,
                           const std::filesystem::path& migrations_dir) {
  // The record comes from the schema script; without it (no script was run)
  // every file runs untracked, each being safe to run again.
  try {
    if (!connection
             .execute(
                 "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'migrations_applied'")
             .fetchone()) {
      VLOG_WARN(migration_runner_log(),
                "No migrations_applied table (schema.sql not run), using legacy mode");
      apply_migration_files_legacy(connection, migrations_dir);
      return;
    }
  } catch (const std::exception& e) {
    VLOG_WARN(migration_runner_log(), "Cannot read migrations_applied table: {}, using legacy mode",
              e.what());
    apply_migration_files_legacy(connection, migrations_dir);
    return;
  }

  std::set<std::string> applied;
  try {
    for (const auto& row :
         connection.execute("SELECT migration_file FROM migrations_applied").fetchall()) {
      // A row whose name is not text is passed over, so its file runs again.
      if (row["migration_file"].is_string())
        applied.insert(row["migration_file"].get<std::string>());
    }
  } catch (const std::exception&) {
    applied.clear();  // an unreadable record means every file is tried; each is idempotent
  }

  std::error_code dir_error;
  // The error_code form reports an unreadable path as false instead of throwing.
  if (!std::filesystem::is_directory(migrations_dir, dir_error)) {
    log_missing_dir(migrations_dir);
    return;
  }

  int newly_applied = 0;
  for (const auto& path : sql_files(migrations_dir)) {
    const std::string name = path.filename().string();
    // The file name is the whole identity: a renamed file runs as a new one, and an edited file
    // under a recorded name is not run again.
    if (applied.count(name) > 0) continue;
    try {
      // The script goes first and the record second, so a stop between the two leads to a second
      // run and not to a skipped migration.
      connection.execute_script(read_text(path));
      record(connection, name);
      ++newly_applied;
      VLOG_INFO(migration_runner_log(), "Applied migration: {}", name);
    } catch (const SqliteError& e) {
      const std::string message = e.what();
      // Messages are searched for operational errors alone; another kind of error is not recorded
      // even if its text holds the same words.
      if (!e.is_operational()) {
        VLOG_WARN(migration_runner_log(), "Failed to apply migration {}: {}", name, message);
      } else if (contains(message, "already exists") || contains(message, "duplicate column")) {
        // Adding a column that exists fails with "duplicate column name: ...", which lands here:
        // the name is recorded and the event is logged at debug level.
        try {
          record(connection, name);
        } catch (const std::exception&) {
          // The work is in place; without the record the file only runs again.
        }
        VLOG_DEBUG(migration_runner_log(), "Migration {} already applied: {}", name, message);
      } else if (contains(message, "no such function")) {
        // Once recorded, the file is skipped at later starts, even if SQLite has the function by
        // then; deleting its row makes it run again.
        try {
          record(connection, name);
        } catch (const std::exception&) {
          // Without the record the migration is tried again at the next start; the warning below
          // says why.
        }
        VLOG_WARN(migration_runner_log(),
                  "Migration {} uses unsupported SQLite function, marking as applied: {}", name,
                  message);
      } else {
        VLOG_WARN(migration_runner_log(), "Migration {} failed: {}", name, message);
      }
      // Drops what the failed script left open, so that the next file does not start inside it. A
      // name recorded above is already committed and stays.
      try {
        connection.rollback();
      } catch (const std::exception&) {
        // The migration's own failure is the one reported below.
      }
    } catch (const std::exception& e) {
      VLOG_WARN(migration_runner_log(), "Failed to apply migration {}: {}", name, e.what());
    }
  }
  // The number logged is that of the recorded names, which can include files no longer in the
  // directory.
  if (newly_applied == 0 && !applied.empty()) {
    VLOG_DEBUG(migration_runner_log(), "All {} migrations already applied, skipped",
               applied.size());
  }
}

void apply_migration_files_legacy(SqliteConnection& connection,
                                  const std::filesystem::path& migrations_dir) {
  std::error_code dir_error;
  if (!std::filesystem::is_directory(migrations_dir, dir_error)) {
    log_missing_dir(migrations_dir);
    return;
  }
  for (const auto& path : sql_files(migrations_dir)) {
    const std::string name = path.filename().string();
    std::string script;
    // Reading has its own try, so that an unreadable file is logged as such and the loop goes on.
    try {
      script = read_text(path);
    } catch (const std::exception& e) {
      VLOG_WARN(migration_runner_log(), "Failed to read migration {}: {}", name, e.what());
      continue;
    }
    try {
      connection.execute_script(script);
      connection.commit();
      VLOG_INFO(migration_runner_log(), "Applied migration: {}", name);
    } catch (const SqliteError& e) {
      const std::string message = e.what();
      // Nothing is recorded in this mode; the match just lowers the log level, since on a second
      // run these errors are expected. A missing function is an ordinary failure here.
      if (e.is_operational() &&
          (contains(message, "already exists") || contains(message, "duplicate column"))) {
        VLOG_DEBUG(migration_runner_log(), "Migration {} already applied: {}", name, message);
      } else if (e.is_operational()) {
        VLOG_WARN(migration_runner_log(), "Migration {} failed: {}", name, message);
      } else {
        VLOG_WARN(migration_runner_log(), "Failed to apply migration {}: {}", name, message);
      }
    } catch (const std::exception& e) {
      VLOG_WARN(migration_runner_log(), "Failed to apply migration {}: {}", name, e.what());
    }
  }
}

}  // namespace vellumor::persistence
