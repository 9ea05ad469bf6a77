#include "infrastructure/persistence/repositories/chapter_word_figures.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/text/word_count.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

namespace {

std::int64_t number_of(const std::optional<Row>& row, const char* column) {
  if (!row) return 0;
  const auto found = row->find(column);
  return found != row->end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

}  // namespace

domain::ChapterWordFigures read_chapter_word_figures(DatabaseConnection& db, std::string_view novel_id,
                                                     std::optional<std::string_view> status) {
  // Every column named here is in idx_chapters_listing, which answers the
  // read alone: in the row the kept count sits after the text, and reaching
  // it there walked every page of every chapter's text. The status is no
  // key of the search ("+"), so no index that lacks the count is chosen.
  const std::string where = status ? " WHERE novel_id = ?1 AND +status = ?2" : " WHERE novel_id = ?1";
  nlohmann::json params = nlohmann::json::array({std::string(novel_id)});
  if (status) params.push_back(std::string(*status));
  const auto kept = db.fetch_one(
      "SELECT COUNT(*) AS chapters, COALESCE(SUM(content_words), 0) AS words, "
      "COALESCE(SUM(content_words > 0), 0) AS written, "
      "COALESCE(SUM(content_words > 0 AND status = 'completed'), 0) AS accepted, "
      "COALESCE(SUM(content_words IS NULL), 0) AS uncounted "
      "FROM chapters" + where,
      params);
  domain::ChapterWordFigures figures;
  figures.chapters = number_of(kept, "chapters");
  figures.words = number_of(kept, "words");
  figures.written = number_of(kept, "written");
  figures.accepted = number_of(kept, "accepted");
  if (number_of(kept, "uncounted") == 0) return figures;
  db.get_connection().for_each_row(
      "SELECT content, status = 'completed' FROM chapters" + where + " AND content_words IS NULL", params,
      [&figures](const RowView& row) {
        if (row.kind(0) != RowView::Kind::kText) return;
        const std::int64_t words = text::count_words(row.text(0));
        figures.words += words;
        if (words <= 0) return;
        ++figures.written;
        if (row.kind(1) == RowView::Kind::kInteger && row.integer(1) != 0) ++figures.accepted;
      });
  return figures;
}

}  // namespace vellumor::persistence
