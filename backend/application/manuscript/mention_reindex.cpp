/*
 * Connects the mention matcher to the database: it builds a lexicon from the character, bible and
 * prop repositories, runs the matcher over a chapter's text, and replaces that chapter's stored
 * rows with the result. The lexicon is loaded again on each reindex, so renamed or added entities
 * count from the next run on.
 */
#include "application/manuscript/mention_reindex.h"

#include "domain/shared/identifiers.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/manuscript_entity_repository.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"

namespace vellumor::application::manuscript {

EntityLexicon load_entity_lexicon(persistence::DatabaseConnection& db,
                                  const std::string& novel_id) {
  EntityLexicon lexicon;
  for (const auto& character :
       persistence::SqliteUnifiedCharacterRepository(db).list_by_novel(novel_id)) {
    lexicon.characters.push_back({character.id.value(), character.name, {}});
  }
  // A novel without a bible simply contributes no locations, and characters and props are still
  // matched.
  if (const auto bible =
          persistence::SqliteBibleRepository(db).get_by_novel_id(domain::NovelId(novel_id))) {
    for (const auto& location : bible->locations()) {
      // The matcher treats any type other than "faction" as a plain location, so "other" leads to
      // the kind "loc".
      const std::string type =
          location.location_type().empty() ? "other" : location.location_type();
      lexicon.locations.push_back({location.id(), location.name(), type, {}});
    }
  }
  for (const auto& prop : persistence::SqliteUnifiedPropRepository(db).list_by_novel(novel_id)) {
    lexicon.props.push_back({prop.id.value(), prop.name, prop.aliases});
  }
  return lexicon;
}

void reindex_chapter_entity_mentions(persistence::DatabaseConnection& db,
                                     const std::string& novel_id, int chapter_number,
                                     const std::string& content) {
  try {
    // Loading and matching finish before the store is touched, so an exception in either leaves
    // the old rows in place. Text without mentions still reaches the replace call, with an empty
    // list, so rows from an earlier version of the chapter do not linger.
    const auto rows = collect_chapter_entity_rows(content, load_entity_lexicon(db, novel_id));
    std::vector<persistence::ChapterMentionRow> stored;
    stored.reserve(rows.size());
    for (const auto& row : rows) stored.push_back({row.kind, row.entity_id, row.label, row.count});
    persistence::ManuscriptEntityRepository(db).replace_chapter_mentions(novel_id, chapter_number,
                                                                         stored);
  } catch (const std::exception& error) {
    // The logger is fetched on the first failure and kept for later ones.
    static auto log = logging::get_logger("application.manuscript.mentions");
    VLOG_WARN(log, "reindex chapter entities failed novel={} ch={}: {}", novel_id, chapter_number,
              error.what());
  }
}

}  // namespace vellumor::application::manuscript
