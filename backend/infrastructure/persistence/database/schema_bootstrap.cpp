#include "infrastructure/persistence/database/schema_bootstrap.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/word_count.h"
#include "infrastructure/config/private_paths.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/memory_atom_span_keys.h"
#include "infrastructure/persistence/database/migration_runner.h"
#include "infrastructure/persistence/database/sql_text.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/standard_pragmas.h"

namespace vellumor::persistence {
namespace {

auto& schema_bootstrap_log() {
  static auto logger = logging::get_logger("persistence.bootstrap");
  return logger;
}

struct ColumnSpec {
  const char* name;
  const char* declaration;  // type and default, as ALTER TABLE ADD COLUMN takes them
};

// One guarded step. Log formats take {0} = column, {1} = error, {2} = statement.
struct ColumnStep {
  const char* table;
  bool skip_missing_table;
  std::vector<ColumnSpec> columns;
  const char* added_format;  // nullptr: the addition is not logged
  const char* refused_format;
};

std::set<std::string> table_columns(SqliteConnection& connection, const char* table) {
  std::set<std::string> columns;
  const std::string sql = "PRAGMA table_info(" + quote_identifier(table) + ")";
  for (const auto& row : connection.execute(sql).fetchall())
    columns.insert(row["name"].get<std::string>());
  return columns;
}

void run_column_step(SqliteConnection& connection, const ColumnStep& step) {
  const std::set<std::string> present = table_columns(connection, step.table);
  if (step.skip_missing_table && present.empty()) return;
  for (const ColumnSpec& column : step.columns) {
    if (present.count(column.name) > 0) continue;
    const std::string statement =
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", quote_identifier(step.table),
                    quote_identifier(column.name), column.declaration);
    try {
      connection.execute(statement);
      if (step.added_format != nullptr) {
        VLOG_INFO(schema_bootstrap_log(), fmt::runtime(step.added_format), column.name, "",
                  statement);
      }
    } catch (const SqliteError& e) {
      VLOG_WARN(schema_bootstrap_log(), fmt::runtime(step.refused_format), column.name, e.what(),
                statement);
    }
  }
  connection.commit();
}

const std::vector<ColumnStep>& guarded_steps() {
  static const std::vector<ColumnStep> steps = {
      // triples: confidence and binding columns of the knowledge graph
      {"triples",
       true,
       {{"confidence", "REAL"},
        {"source_type", "TEXT"},
        {"subject_entity_id", "TEXT"},
        {"object_entity_id", "TEXT"},
        {"is_starred", "INTEGER DEFAULT 0"}},
       nullptr,
       "triples migration skip: {2} — {1}"},
      // novels: autopilot counters
      {"novels",
       false,
       {{"max_auto_chapters", "INTEGER DEFAULT 9999"},
        {"current_auto_chapters", "INTEGER DEFAULT 0"},
        {"last_chapter_tension", "INTEGER DEFAULT 0"},
        {"consecutive_error_count", "INTEGER DEFAULT 0"},
        {"current_beat_index", "INTEGER DEFAULT 0"}},
       "Added column: {0}",
       "Migration skip {0}: {1}"},
      // novels: the last chapter audit
      {"novels",
       false,
       {{"last_audit_chapter_number", "INTEGER"},
        {"last_audit_similarity", "REAL"},
        {"last_audit_drift_alert", "INTEGER DEFAULT 0"},
        {"last_audit_narrative_ok", "INTEGER DEFAULT 1"},
        {"last_audit_at", "TEXT"},
        {"last_audit_vector_stored", "INTEGER DEFAULT 0"},
        {"last_audit_foreshadow_stored", "INTEGER DEFAULT 0"},
        {"last_audit_triples_extracted", "INTEGER DEFAULT 0"},
        {"last_audit_quality_scores", "TEXT"},
        {"last_audit_issues", "TEXT"},
        {"target_words_per_chapter", "INTEGER DEFAULT 2500"},
        {"audit_progress", "TEXT"},
        {"beats_completed", "INTEGER DEFAULT 0"}},
       "novels migration: added column {0}",
       "novels migration skip {0}: {1}"},
      // novels: generation preferences
      {"novels",
       false,
       {{"generation_prefs_json", "TEXT DEFAULT '{}'"}},
       "novels migration: added column generation_prefs_json",
       "novels migration skip generation_prefs_json: {1}"},
      // novels: a run the program's end interrupted
      {"novels",
       false,
       {{"autopilot_interrupted_at", "TEXT"}},
       "novels migration: added column {0}",
       "novels migration skip {0}: {1}"},
      // bible_characters: mental state and voice
      {"bible_characters",
       false,
       {{"mental_state", "TEXT DEFAULT 'NORMAL'"},
        {"mental_state_reason", "TEXT DEFAULT ''"},
        {"verbal_tic", "TEXT DEFAULT ''"},
        {"idle_behavior", "TEXT DEFAULT ''"}},
       "Added character field: {0}",
       "Character migration skip {0}: {1}"},
      // unified_characters: profile fields
      {"unified_characters",
       false,
       {{"gender", "TEXT NOT NULL DEFAULT ''"},
        {"age", "TEXT NOT NULL DEFAULT ''"},
        {"appearance", "TEXT NOT NULL DEFAULT ''"},
        {"personality", "TEXT NOT NULL DEFAULT ''"},
        {"background", "TEXT NOT NULL DEFAULT ''"},
        {"core_motivation", "TEXT NOT NULL DEFAULT ''"},
        {"inner_lack", "TEXT NOT NULL DEFAULT ''"}},
       "unified_characters migration: added column {0}",
       "unified_characters migration skip {0}: {1}"},
      // unified_characters: which rows a bible save wrote (the rekeying
      // migration marks the older rows, all of them the bible's own)
      {"unified_characters",
       false,
       {{"bible_owned", "INTEGER NOT NULL DEFAULT 0"}},
       "unified_characters migration: added column {0}",
       "unified_characters migration skip {0}: {1}"},
      // ai_invocation_sessions: the book and whether the full snapshots are
      // kept (older rows get their book from the retention sweep)
      {"ai_invocation_sessions",
       true,
       {{"novel_id", "TEXT"}, {"snapshot_kept", "INTEGER NOT NULL DEFAULT 1"}},
       "ai_invocation_sessions migration: added column {0}",
       "ai_invocation_sessions migration skip {0}: {1}"},
      // storylines: display and planning fields of later versions
      {"storylines",
       true,
       {{"name", "TEXT DEFAULT ''"},
        {"description", "TEXT DEFAULT ''"},
        {"last_active_chapter", "INTEGER DEFAULT 0"},
        {"progress_summary", "TEXT DEFAULT ''"},
        {"role", "TEXT DEFAULT 'main'"},
        {"parent_id", "TEXT"},
        {"chapter_weight", "REAL DEFAULT 1.0"}},
       "storylines migration: added column {0}",
       "storylines migration skip {0}: {1}"},
      // bible_characters: four-dimension profile
      {"bible_characters",
       false,
       {{"core_belief", "TEXT NOT NULL DEFAULT ''"},
        {"moral_taboos_json", "TEXT NOT NULL DEFAULT '[]'"},
        {"voice_profile_json", "TEXT NOT NULL DEFAULT '{}'"},
        {"active_wounds_json", "TEXT NOT NULL DEFAULT '[]'"},
        {"public_profile", "TEXT NOT NULL DEFAULT ''"},
        {"hidden_profile", "TEXT NOT NULL DEFAULT ''"},
        {"reveal_chapter", "INTEGER"}},
       "bible_characters migration: added column {0}",
       "bible_characters migration skip {0}: {1}"},
      // chapter_summaries: structured summary fields
      {"chapter_summaries",
       false,
       {{"key_events", "TEXT"},
        {"open_threads", "TEXT"},
        {"consistency_note", "TEXT"},
        {"beat_sections", "TEXT"},
        {"micro_beats", "TEXT"},
        {"sync_status", "TEXT DEFAULT 'draft'"}},
       "Added chapter_summaries field: {0}",
       "chapter_summaries migration skip {0}: {1}"},
      {"chapters",
       false,
       {{"word_count", "INTEGER DEFAULT 0"}},
       "chapters migration: added column word_count",
       "chapters migration skip word_count: {1}"},
      {"chapters",
       false,
       {{"generation_hint", "TEXT DEFAULT ''"}},
       "chapters migration: added column generation_hint",
       "chapters migration skip generation_hint: {1}"},
      {"chapters",
       false,
       {{"autopilot_draft", "INTEGER NOT NULL DEFAULT 0"}},
       "chapters migration: added column autopilot_draft",
       "chapters migration skip autopilot_draft: {1}"},
      {"bible_props",
       true,
       {{"is_key", "INTEGER DEFAULT 0"}},
       "bible_props migration: added column is_key",
       "bible_props migration skip is_key: {1}"},
      {"variable_registry",
       true,
       {{"updated_at", "TEXT"}},
       "variable_registry migration: added column updated_at",
       "variable_registry migration skip updated_at: {1}"},
      // novel_foreshadow_registry: the version a guarded change compares
      {"novel_foreshadow_registry",
       true,
       {{"version", "INTEGER NOT NULL DEFAULT 0"}},
       "novel_foreshadow_registry migration: added column {0}",
       "novel_foreshadow_registry migration skip {0}: {1}"},
      // ai_trace_spans: stage tags and the full texts, which older files lack
      {"ai_trace_spans",
       true,
       {{"stage", "TEXT NOT NULL DEFAULT ''"},
        {"stage_label", "TEXT NOT NULL DEFAULT ''"},
        {"variables_full", "TEXT"},
        {"variable_sources", "TEXT"},
        {"prompt_full", "TEXT"},
        {"response_full", "TEXT"}},
       "ai_trace_spans migration: added column {0}",
       "ai_trace_spans migration skip {0}: {1}"},
      // memory_atoms: the digest of the text span, which the identity index keys
      {"memory_atoms",
       true,
       {{"text_digest", "TEXT"}},
       "memory_atoms migration: added column {0}",
       "memory_atoms migration skip {0}: {1}"},
  };
  return steps;
}

std::string read_script(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SqliteError(14 /* SQLITE_CANTOPEN */, "cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Runs before the schema script, and only when `novels` exists.
void migrate_novels_columns_before_schema_script(SqliteConnection& connection) {
  if (table_columns(connection, "novels").empty()) return;
  static const ColumnStep kStep = {"novels",
                                   false,
                                   {{"author", "TEXT DEFAULT '未知作者'"},
                                    {"premise", "TEXT DEFAULT ''"},
                                    {"target_chapters", "INTEGER DEFAULT 0"},
                                    // SQLite refuses non-constant defaults on existing tables; the
                                    // refusal is logged and the bootstrap goes on.
                                    {"created_at", "TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
                                    {"updated_at", "TIMESTAMP DEFAULT CURRENT_TIMESTAMP"},
                                    {"autopilot_status", "TEXT DEFAULT 'stopped'"},
                                    {"current_stage", "TEXT DEFAULT 'planning'"},
                                    {"current_act", "INTEGER DEFAULT 0"},
                                    {"current_chapter_in_act", "INTEGER DEFAULT 0"},
                                    {"max_auto_chapters", "INTEGER DEFAULT 9999"},
                                    {"current_auto_chapters", "INTEGER DEFAULT 0"},
                                    {"last_chapter_tension", "INTEGER DEFAULT 0"},
                                    {"consecutive_error_count", "INTEGER DEFAULT 0"},
                                    {"current_beat_index", "INTEGER DEFAULT 0"}},
                                   "novels pre-schema migration: added column {0}",
                                   "novels pre-schema migration skip {0}: {1}"};
  run_column_step(connection, kStep);
  static const ColumnStep kSlugStep = {"novels",
                                       false,
                                       {{"slug", "TEXT"}},
                                       "novels pre-schema migration: added column {0}",
                                       "novels pre-schema migration skip {0}: {1}"};
  run_column_step(connection, kSlugStep);
  try {
    connection.execute(
        "UPDATE novels SET slug = id WHERE slug IS NULL OR TRIM(slug, ' ' || char(9, 10, 13)) = "
        "''");
    connection.commit();
  } catch (const SqliteError& e) {
    VLOG_WARN(schema_bootstrap_log(), "novels slug backfill skip: {}", e.what());
    connection.rollback();
  }
}

void apply_guarded_column_steps(SqliteConnection& connection) {
  for (const ColumnStep& step : guarded_steps()) run_column_step(connection, step);
}

// Largest file converted at start: the conversion copies the whole file,
// and a start must stay short.
constexpr std::uintmax_t kLargestConvertedFile = 1ULL << 30;

std::int64_t pragma_number(SqliteConnection& connection, const char* pragma) {
  const auto row = connection.execute(std::string("PRAGMA ") + pragma).fetchone();
  return row && !row->empty() && row->begin()->is_number_integer()
             ? row->begin()->get<std::int64_t>()
             : 0;
}

void convert_to_incremental_vacuum(SqliteConnection& connection, const std::string& db_path) {
  if (pragma_number(connection, "auto_vacuum") != 0 || pragma_number(connection, "page_count") == 0)
    return;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(db_path, error);
  if (error || size > kLargestConvertedFile) return;
  const auto parent = std::filesystem::absolute(db_path, error).parent_path();
  const auto space = std::filesystem::space(parent, error);
  if (error || space.available < 2 * size) {
    VLOG_WARN(schema_bootstrap_log(), "数据库未转为增量回收：磁盘剩余空间不足 {} 字节的两倍", size);
    return;
  }
  try {
    // Nothing else may hold the file while it is copied: a start never waits
    // for that, it tries again at the next one.
    connection.execute("PRAGMA busy_timeout=0").fetchall();
    connection.execute("VACUUM");
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall();
    VLOG_INFO(schema_bootstrap_log(), "数据库已转为增量回收空页: {}（原 {} 字节）", db_path, size);
  } catch (const SqliteError& e) {
    VLOG_WARN(schema_bootstrap_log(), "数据库未转为增量回收，下次启动再试: {}", e.what());
  }
  connection.execute("PRAGMA busy_timeout=" + std::to_string(BUSY_TIMEOUT_MS)).fetchall();
}

// The page size of a new file. A book's schema is some 270 tables and
// indexes, most of them empty or holding a few rows, and each takes at least
// a page: at SQLite's 4 KiB that was 1.1 MB before the first chapter. A file
// that has pages keeps its own size (changing it would copy the whole file).
constexpr int kNewFilePageSize = 2048;

// Rows filled per transaction when the start fills missing word counts.
constexpr std::int64_t kChapterWordBackfillRows = 256;

}  // namespace

void bootstrap_database(const std::string& db_path, const std::filesystem::path& asset_dir) {
  try {
    const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
    if (!parent.empty()) paths::create_private_directories(parent);
  } catch (const std::filesystem::filesystem_error& e) {
    throw SqliteError(14 /* SQLITE_CANTOPEN */,
                      fmt::format("Cannot open database '{}': {}", db_path, e.what()));
  }
  try {
    auto connection = SqliteConnection::open(db_path, BUSY_TIMEOUT_MS);
    if (pragma_number(*connection, "page_count") == 0) {
      connection->execute("PRAGMA page_size=" + std::to_string(kNewFilePageSize));
    }
    // A new file gives pages it no longer uses back to the disk a few at a
    // time (trace bodies are dropped all the while); this takes only before
    // its first table, so an older file is converted once.
    connection->execute("PRAGMA auto_vacuum=INCREMENTAL");
    convert_to_incremental_vacuum(*connection, db_path);
    apply_standard_pragmas(*connection);

    const std::filesystem::path schema = asset_dir / "schema.sql";
    if (std::filesystem::exists(schema)) {
      migrate_novels_columns_before_schema_script(*connection);
      connection->execute_script(read_script(schema));
      connection->commit();
      VLOG_INFO(schema_bootstrap_log(), "Database initialized at {}", db_path);
    } else {
      VLOG_WARN(schema_bootstrap_log(), "Schema file not found: {}", schema.string());
    }
    apply_guarded_column_steps(*connection);
    apply_migration_files(*connection, asset_dir / "migrations");
    key_memory_atoms_by_span_digest(*connection);
    backfill_chapter_words(*connection);
    connection->close();
  } catch (const SqliteError& e) {
    throw SqliteError(e.code(), fmt::format("Cannot open database '{}': {}", db_path, e.what()));
  }
}

void backfill_chapter_words(SqliteConnection& connection) {
  std::int64_t after = 0;
  std::size_t filled = 0;
  try {
    while (true) {
      // Read and filled under the write lock: a text another process writes
      // meanwhile can never be given the count of the text it replaced.
      // Counted while stepped: only one text of the batch is held at a time.
      connection.begin(true);
      std::vector<std::pair<std::int64_t, std::int64_t>> counts;
      connection.for_each_row(
          "SELECT r.rowid, t.content FROM chapter_rows AS r LEFT JOIN chapter_texts AS t ON "
          "t.chapter_id = r.id "
          "WHERE r.content_words IS NULL AND r.rowid > ? ORDER BY r.rowid LIMIT ?",
          nlohmann::json::array({after, kChapterWordBackfillRows}), [&](const RowView& row) {
            const std::int64_t words = row.kind(1) == RowView::Kind::kText
                                           ? text::count_words(row.text(1))
                                           : std::int64_t{0};
            counts.emplace_back(row.integer(0), words);
          });
      if (counts.empty()) {
        connection.rollback();
        break;
      }
      for (const auto& [rowid, words] : counts) {
        connection.execute(
            "UPDATE chapter_rows SET content_words = ? WHERE rowid = ? AND content_words IS NULL",
            nlohmann::json::array({words, rowid}));
      }
      connection.commit();
      filled += counts.size();
      after = counts.back().first;
      if (counts.size() < static_cast<std::size_t>(kChapterWordBackfillRows)) break;
    }
  } catch (const SqliteError& e) {
    connection.rollback();
    VLOG_WARN(schema_bootstrap_log(), "章节字数补记未完成，书单将临时按正文计数，下次启动再补: {}",
              e.what());
    return;
  }
  if (filled > 0) VLOG_INFO(schema_bootstrap_log(), "已补记 {} 个章节的字数", filled);
}

}  // namespace vellumor::persistence
