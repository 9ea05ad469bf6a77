/*
 * Tells whether one novel has a stored bible, or which novels of a list do, by keeping the listed
 * ids found in the store's full set.
 */
#include "application/bible/bible_lookup.h"

#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"

namespace vellumor::application {

bool StoreBibleLookup::has_bible(const std::string& novel_id) {
  return persistence::SqliteBibleRepository(db_).exists_for_novel(novel_id);
}

std::set<std::string> StoreBibleLookup::novels_with_bible(
    const std::vector<std::string>& novel_ids) {
  const std::set<std::string> with_bible =
      persistence::SqliteBibleRepository(db_).novels_with_bible();
  // Being a set, it returns an id listed twice once.
  std::set<std::string> found;
  for (const auto& novel_id : novel_ids) {
    if (with_bible.count(novel_id) != 0) found.insert(novel_id);
  }
  return found;
}

}  // namespace vellumor::application
