/*
 * Turns the store's rows of written chapters into typed records, keeping the order in which the
 * store returns them. The two helpers absorb absent or wrongly typed columns, so a gap in the
 * title, status or tension values does not stop the listing.
 */
#include "application/analysis/chapter_tension_rows.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/repositories/chapter_tension_store.h"

namespace vellumor::application {

namespace {

// An absent or null column gives an empty optional rather than 0, so a chapter without a score
// stays distinct from one scored 0.0.
std::optional<double> optional_number(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_number() ? std::optional<double>(found->get<double>())
                                                  : std::nullopt;
}

std::string text_or_empty(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::vector<ChapterTensionRow> chapter_tension_rows(persistence::DatabaseConnection& db,
                                                    const std::string& novel_id) {
  std::vector<ChapterTensionRow> rows;
  // Only a chapter with text can be scored.
  for (const auto& row : persistence::ChapterTensionStore(db).written_chapter_rows(novel_id)) {
    ChapterTensionRow chapter;
    // The default 0 covers only an absent key; a null or text value here makes the JSON library
    // throw.
    chapter.number = row.value("number", 0);
    chapter.title = text_or_empty(row, "title");
    chapter.status = text_or_empty(row, "status");
    chapter.tension_score = optional_number(row, "tension_score");
    chapter.plot_tension = optional_number(row, "plot_tension");
    rows.push_back(std::move(chapter));
  }
  return rows;
}

}  // namespace vellumor::application
