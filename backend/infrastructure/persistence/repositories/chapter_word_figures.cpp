/*
 * Builds a book's chapter and word figures in two steps. The kept sums are added up per status
 * first, and they suffice when no row lacks a count. Otherwise the texts of the uncounted rows are
 * read and their words added on top.
 */
#include "infrastructure/persistence/repositories/chapter_word_figures.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/text/word_count.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/chapter_totals.h"

namespace vellumor::persistence {

domain::ChapterWordFigures read_chapter_word_figures(DatabaseConnection& db,
                                                     std::string_view novel_id,
                                                     std::optional<std::string_view> status) {
  domain::ChapterWordFigures figures;
  std::int64_t uncounted = 0;
  for (const ChapterStatusTotals& kept : read_chapter_totals(db, novel_id)) {
    // An empty optional differs from any value, so a given filter also drops the group without a
    // status.
    if (status && kept.status != *status) continue;
    figures.chapters += kept.chapters;
    figures.words += kept.words;
    figures.written += kept.written;
    if (kept.status == "completed") figures.accepted += kept.written;
    uncounted += kept.uncounted;
  }
  if (uncounted == 0) return figures;
  // Only the rows that keep no count are read, their texts by row. The
  // status is no key of the search ("+"), so no index that lacks the count
  // is chosen.
  const std::string where =
      status ? " WHERE novel_id = ?1 AND +status = ?2" : " WHERE novel_id = ?1";
  // The second parameter is bound only when the filter puts ?2 into the statement.
  nlohmann::json params = nlohmann::json::array({std::string(novel_id)});
  if (status) params.push_back(std::string(*status));
  db.get_connection().for_each_row(
      "SELECT content, status = 'completed' FROM chapters" + where + " AND content_words IS NULL",
      params, [&figures](const RowView& row) {
        // A null text has no words to add. Its row is already in figures.chapters, as are all
        // uncounted ones, so this pass never raises that figure.
        if (row.kind(0) != RowView::Kind::kText) return;
        const std::int64_t words = text::count_words(row.text(0));
        figures.words += words;
        if (words <= 0) return;
        ++figures.written;
        // For a row without a status the comparison yields null rather than 0 or 1, hence the
        // check of the kind first.
        if (row.kind(1) == RowView::Kind::kInteger && row.integer(1) != 0) ++figures.accepted;
      });
  return figures;
}

}  // namespace vellumor::persistence
