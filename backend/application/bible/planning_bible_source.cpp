/*
 * Serves a novel's bible to the planning prompts as JSON: the repository loads it, BibleMapper
 * turns it into a dictionary, and a novel without a bible yields nothing.
 */
#include "application/bible/planning_bible_source.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/bible_mapper.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"

namespace vellumor::application {

std::optional<nlohmann::ordered_json> StorePlanningBible::get_bible_by_novel(
    const std::string& novel_id) {
  // The process's handle is asked for on each call, not when the source is built.
  auto& db = db_ != nullptr ? *db_ : persistence::get_database();
  const auto bible =
      persistence::SqliteBibleRepository(db).get_by_novel_id(domain::NovelId(novel_id));
  if (!bible) return std::nullopt;
  return persistence::BibleMapper::to_dict(*bible);
}

void install_planning_bible() {
  install_planning_bible_source(std::make_shared<StorePlanningBible>());
}

}  // namespace vellumor::application
