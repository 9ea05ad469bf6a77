/*
 * Reads a novel's stored bible and worldbuilding as facts for the backfill. Each finder builds a
 * repository for the one call, on the given database or else the one get_database() returns, and
 * yields nullopt when no record exists, which callers can tell apart from a record with empty
 * lists.
 */
#include "application/bible/bible_fact_sources.h"

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/bible_mapper.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_contract.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"

namespace vellumor::application {

namespace {

persistence::DatabaseConnection& database(persistence::DatabaseConnection* db) {
  return db != nullptr ? *db : persistence::get_database();
}

}  // namespace

std::optional<BibleFacts> StoreBibleFacts::find_bible(const std::string& novel_id) {
  const auto bible =
      persistence::SqliteBibleRepository(database(db_)).get_by_novel_id(domain::NovelId(novel_id));
  if (!bible) return std::nullopt;
  // The stored map form carries every profile field the backfill copies.
  nlohmann::ordered_json stored = persistence::BibleMapper::to_dict(*bible);
  BibleFacts facts;
  // Moving empties only the local `stored`; the style notes below still come from `bible`. An
  // absent key would become null here, and looping over null runs zero times.
  for (auto& character : stored["characters"]) facts.characters.push_back(std::move(character));
  for (auto& location : stored["locations"]) facts.locations.push_back(std::move(location));
  for (const auto& note : bible->style_notes())
    facts.style_notes.push_back({note.category(), note.content()});
  return facts;
}

std::optional<nlohmann::ordered_json> StoreWorldbuildingFacts::find_dimensions(
    const std::string& novel_id) {
  // One contract serves both the repository and the normalization, so loading and shaping follow
  // the same rules.
  const auto& contract = contract_ != nullptr ? *contract_ : persistence::worldbuilding_contract();
  const auto world = persistence::WorldbuildingRepository(database(db_).db_path(), &contract)
                         .get_by_novel_id(novel_id);
  if (!world) return std::nullopt;
  return world->normalized_dimensions(contract);
}

}  // namespace vellumor::application
