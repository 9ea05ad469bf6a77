/*
 * Stores a novel's cast graph as one JSON text in a single cast_snapshots row and reads it back.
 * On the way in, CastMapper turns the graph into JSON, which is dumped and upserted; on the way
 * out, the text is parsed and CastMapper rebuilds the graph. The row is keyed by novel id, so a
 * save replaces the whole earlier document and merges nothing.
 */
#include "infrastructure/persistence/repositories/sqlite_cast_repository.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/cast_mapper.h"
#include "infrastructure/prompts/library/row_values.h"

namespace vellumor::persistence {
namespace {

auto& sqlite_cast_repository_log() {
  static auto logger = logging::get_logger("persistence.cast_repository");
  return logger;
}

}  // namespace

SqliteCastRepository::SqliteCastRepository(DatabaseConnection& db) : db_(db) {}

void SqliteCastRepository::save(const domain::cast::CastGraph& graph) {
  // Rendered before the connection is taken, so a graph that fails to convert throws with the
  // stored row untouched.
  json_text::DumpOptions options;
  options.indent = 2;
  const std::string document = json_text::dump(CastMapper::to_dict(graph), options);
  const std::string& novel_id = graph.novel_id.value();
  db_.with_connection([&](SqliteConnection& connection) {
    // The insert names no version, so a new row takes the column's default; two further saves then
    // raise it by 2.
    connection.execute(
        "INSERT INTO cast_snapshots (novel_id, data, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(novel_id) DO UPDATE SET data = excluded.data, version = "
        "cast_snapshots.version + 1, "
        "updated_at = CURRENT_TIMESTAMP",
        nlohmann::json::array({novel_id, document}));
  });
  VLOG_INFO(sqlite_cast_repository_log(), "Saved cast graph for novel {}", novel_id);
}

std::optional<domain::cast::CastGraph> SqliteCastRepository::get_by_novel_id(
    const domain::NovelId& novel_id) {
  // Stands outside the try block, so a failing query throws, while an unreadable document ends as
  // nullopt.
  auto row = db_.fetch_one("SELECT data FROM cast_snapshots WHERE novel_id = ?",
                           nlohmann::json::array({novel_id.value()}));
  if (!row) {
    VLOG_DEBUG(sqlite_cast_repository_log(), "Cast graph not found for novel {}", novel_id.value());
    return std::nullopt;
  }
  try {
    auto graph = CastMapper::from_dict(
        nlohmann::ordered_json::parse(infrastructure::prompts::row_text(*row, "data")),
        novel_id.value());
    VLOG_INFO(sqlite_cast_repository_log(), "Loaded cast graph for novel {}", novel_id.value());
    return graph;
  } catch (const std::exception& error) {
    VLOG_WARN(sqlite_cast_repository_log(), "Failed to load cast graph for {}: {}",
              novel_id.value(), error.what());
    return std::nullopt;
  }
}

void SqliteCastRepository::delete_(const domain::NovelId& novel_id) {
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute("DELETE FROM cast_snapshots WHERE novel_id = ?",
                       nlohmann::json::array({novel_id.value()}));
  });
  VLOG_INFO(sqlite_cast_repository_log(), "Deleted cast graph for novel {}", novel_id.value());
}

// Looks for the row alone, so it also answers true for a document that get_by_novel_id cannot
// read.
bool SqliteCastRepository::exists(const domain::NovelId& novel_id) {
  return db_
      .fetch_one("SELECT 1 FROM cast_snapshots WHERE novel_id = ? LIMIT 1",
                 nlohmann::json::array({novel_id.value()}))
      .has_value();
}

}  // namespace vellumor::persistence
