/*
 * Stores a novel's explicit stage as text in the novel_stages table and turns it back into a
 * NovelStage on reading. Single and bulk reads share one conversion, so they agree on which rows
 * count as having a stage.
 */
#include "application/novels/novel_stage_store.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

namespace {

// A NULL or other non-string value, or text that names no stage, gives nullopt instead of an
// exception, so one bad row cannot fail a whole listing.
std::optional<domain::NovelStage> stage_of(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  try {
    return domain::novel_stage_from_text(value.get<std::string>());
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

SqliteNovelStageStore::SqliteNovelStageStore(persistence::DatabaseConnection& db) : db_(db) {}

// nullopt means either no row or an unreadable stage; callers cannot tell which.
std::optional<domain::NovelStage> SqliteNovelStageStore::find(const std::string& novel_id) {
  auto row = db_.fetch_one("SELECT stage FROM novel_stages WHERE novel_id = ?",
                           nlohmann::json::array({novel_id}));
  if (!row) return std::nullopt;
  return stage_of((*row)["stage"]);
}

std::map<std::string, domain::NovelStage> SqliteNovelStageStore::list_all() {
  std::map<std::string, domain::NovelStage> stages;
  for (const auto& row : db_.fetch_all("SELECT novel_id, stage FROM novel_stages")) {
    // Unreadable rows are left out of the map, matching nullopt from find.
    if (auto stage = stage_of(row["stage"]))
      stages.emplace(row["novel_id"].get<std::string>(), *stage);
  }
  return stages;
}

// Setting a stage again overwrites the novel's row; ON CONFLICT needs a unique key on novel_id.
void SqliteNovelStageStore::set(const std::string& novel_id, domain::NovelStage stage) {
  db_.execute(
      "INSERT INTO novel_stages (novel_id, stage, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(novel_id) DO UPDATE SET stage = excluded.stage, updated_at = "
      "excluded.updated_at",
      nlohmann::json::array(
          {novel_id, std::string(domain::to_text(stage)), timestamps::iso_utc_naive()}));
  db_.commit();
}

}  // namespace vellumor::application
