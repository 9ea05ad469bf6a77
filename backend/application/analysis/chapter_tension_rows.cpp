#include "application/analysis/chapter_tension_rows.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

namespace {

std::optional<double> optional_number(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_number() ? std::optional<double>(found->get<double>()) : std::nullopt;
}

std::string text_or_empty(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::vector<ChapterTensionRow> chapter_tension_rows(persistence::DatabaseConnection& db, const std::string& novel_id) {
  std::vector<ChapterTensionRow> rows;
  // Only a chapter with text can be scored: the empty rows act planning lays
  // down ahead of the writer are no chapters awaiting their evaluation.
  for (const auto& row : db.fetch_all("SELECT number, title, status, tension_score, plot_tension FROM chapters "
                                      "WHERE novel_id = ? AND content_length > 0 ORDER BY number",
                                      nlohmann::json::array({novel_id}))) {
    ChapterTensionRow chapter;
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
