/*
 * Reads chapter rows as short summaries and passes every delete on to the chapter repository,
 * which is built on the same database. The two summary lookups share one column list and one
 * mapper that reads by position, so a change to the column order must be made in both places.
 */
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

namespace {

using nlohmann::json;

// The text's length in characters as the row keeps it (triggers update it
// with every write of the text): neither the text nor a scan of it is read.
constexpr char kSummaryColumns[] =
    "SELECT id, number, status, content_length, autopilot_draft FROM chapters ";

// Indexes 0 to 4 follow the order in `kSummaryColumns`. A status that is not text becomes "draft",
// and a length that is not an integer counts as 0.
domain::ChapterRowSummary summary_of(const RowView& row) {
  domain::ChapterRowSummary summary;
  summary.id = std::string(row.text(0));
  summary.number = static_cast<int>(row.integer(1));
  summary.status = row.kind(2) == RowView::Kind::kText ? std::string(row.text(2)) : "draft";
  summary.word_count = row.kind(3) == RowView::Kind::kInteger ? row.integer(3) : 0;
  summary.autopilot_draft = row.kind(4) == RowView::Kind::kInteger && row.integer(4) != 0;
  return summary;
}

}  // namespace

SqliteChapterRowIndex::SqliteChapterRowIndex(DatabaseConnection& db) : db_(db), chapters_(db) {}

std::vector<domain::ChapterRowSummary> SqliteChapterRowIndex::list_summaries(
    const std::string& novel_id) {
  std::vector<domain::ChapterRowSummary> summaries;
  db_.get_connection().for_each_row(
      std::string(kSummaryColumns) + "WHERE novel_id = ? ORDER BY number ASC",
      json::array({novel_id}), [&](const RowView& row) { summaries.push_back(summary_of(row)); });
  return summaries;
}

// Without a match the result stays empty; if several rows matched, the last one read would win.
std::optional<domain::ChapterRowSummary> SqliteChapterRowIndex::find_by_number(
    const std::string& novel_id, int number) {
  std::optional<domain::ChapterRowSummary> found;
  db_.get_connection().for_each_row(
      std::string(kSummaryColumns) + "WHERE novel_id = ? AND number = ?",
      json::array({novel_id, number}), [&](const RowView& row) { found = summary_of(row); });
  return found;
}

// A missing chapter and one whose content is null both give "", so the caller cannot tell them
// apart.
std::string SqliteChapterRowIndex::content_of(const std::string& chapter_id) {
  const auto row =
      db_.fetch_one("SELECT content FROM chapters WHERE id = ?", json::array({chapter_id}));
  if (!row || !(*row)["content"].is_string()) return "";
  return (*row)["content"].get<std::string>();
}

void SqliteChapterRowIndex::delete_(const std::string& chapter_id) {
  chapters_.delete_(domain::ChapterId(chapter_id));
}

void SqliteChapterRowIndex::close_number(const std::string& novel_id, int number) {
  chapters_.close_number(novel_id, number);
}

}  // namespace vellumor::persistence
