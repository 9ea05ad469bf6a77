/*
 * Copies a book's rows of chapter_totals into structs, one per status, without summing anything
 * itself.
 */
#include "infrastructure/persistence/repositories/chapter_totals.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

std::vector<ChapterStatusTotals> read_chapter_totals(DatabaseConnection& db,
                                                     std::string_view novel_id) {
  std::vector<ChapterStatusTotals> totals;
  // The callback reads columns by position, so a change to the SELECT list must be matched in the
  // indexes below.
  db.get_connection().for_each_row(
      "SELECT status, unset, chapters, written, words, uncounted, characters, with_text FROM "
      "chapter_totals "
      "WHERE novel_id = ?",
      nlohmann::json::array({std::string(novel_id)}), [&totals](const RowView& row) {
        ChapterStatusTotals entry;
        // The unset column, not an empty text, marks the group without a status, which keeps a
        // status of "" distinct from nullopt.
        if (row.integer(1) == 0) entry.status = std::string(row.text(0));
        entry.chapters = row.integer(2);
        entry.written = row.integer(3);
        entry.words = row.integer(4);
        entry.uncounted = row.integer(5);
        entry.characters = row.integer(6);
        entry.with_text = row.integer(7);
        totals.push_back(std::move(entry));
      });
  return totals;
}

}  // namespace vellumor::persistence
