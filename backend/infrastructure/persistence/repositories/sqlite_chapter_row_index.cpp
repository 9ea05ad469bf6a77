#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

namespace {

using nlohmann::json;

// length() counts the text's characters inside SQLite: the text itself never
// reaches the caller.
constexpr char kSummaryColumns[] = "SELECT id, number, status, length(content) AS word_count FROM chapters ";

domain::ChapterRowSummary summary_of(const json& row) {
  domain::ChapterRowSummary summary;
  summary.id = row["id"].get<std::string>();
  summary.number = row["number"].get<int>();
  summary.word_count = row["word_count"].is_number_integer() ? row["word_count"].get<std::int64_t>() : 0;
  summary.status = row["status"].is_string() ? row["status"].get<std::string>() : "draft";
  return summary;
}

}  // namespace

SqliteChapterRowIndex::SqliteChapterRowIndex(DatabaseConnection& db) : db_(db), chapters_(db) {}

std::vector<domain::ChapterRowSummary> SqliteChapterRowIndex::list_summaries(const std::string& novel_id) {
  std::vector<domain::ChapterRowSummary> summaries;
  for (const json& row :
       db_.fetch_all(std::string(kSummaryColumns) + "WHERE novel_id = ? ORDER BY number ASC", json::array({novel_id}))) {
    summaries.push_back(summary_of(row));
  }
  return summaries;
}

std::optional<domain::ChapterRowSummary> SqliteChapterRowIndex::find_by_number(const std::string& novel_id,
                                                                               int number) {
  const auto row =
      db_.fetch_one(std::string(kSummaryColumns) + "WHERE novel_id = ? AND number = ?", json::array({novel_id, number}));
  if (!row) return std::nullopt;
  return summary_of(*row);
}

std::string SqliteChapterRowIndex::content_of(const std::string& chapter_id) {
  const auto row = db_.fetch_one("SELECT content FROM chapters WHERE id = ?", json::array({chapter_id}));
  if (!row || !(*row)["content"].is_string()) return "";
  return (*row)["content"].get<std::string>();
}

void SqliteChapterRowIndex::delete_(const std::string& chapter_id) { chapters_.delete_(domain::ChapterId(chapter_id)); }

}  // namespace vellumor::persistence
