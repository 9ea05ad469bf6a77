/*
 * Supplies book and chapter rows for statistics, leaving the counting to the caller. The two
 * manifest reads share one SELECT and add their own ending, while the chapter reads each pick the
 * columns they need for one book.
 */
#include "infrastructure/persistence/repositories/book_stats_reads.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

namespace {

// The LEFT JOIN keeps books that have no novel_stages row; their explicit_stage is null. The
// trailing space matters, because callers append ORDER BY or WHERE directly.
constexpr const char* kBookManifestSelect =
    "SELECT n.id AS id, n.title AS title, n.author AS author, n.current_stage AS current_stage, "
    "n.target_chapters AS target_chapters, s.stage AS explicit_stage "
    "FROM novels n LEFT JOIN novel_stages s ON s.novel_id = n.id ";

}  // namespace

Rows BookStatsReads::manifest_rows() {
  return db_.fetch_all(std::string(kBookManifestSelect) + "ORDER BY n.created_at DESC");
}

// The same value is bound twice, once to compare with the id and once with the slug.
std::optional<Row> BookStatsReads::manifest_row(const std::string& slug) {
  return db_.fetch_one(std::string(kBookManifestSelect) + "WHERE n.id = ? OR n.slug = ? LIMIT 1",
                       nlohmann::json::array({slug, slug}));
}

Rows BookStatsReads::outline_rows(const std::string& slug) {
  return db_.fetch_all("SELECT number, title FROM chapters WHERE novel_id = ? ORDER BY number",
                       nlohmann::json::array({slug}));
}

// A row with content_words 1200 comes back with null content, so has_text is what tells whether a
// text is stored. It needs content of type text, then accepts a positive content_length or,
// failing that, a non-empty content: a stored "abc" with length 0 still counts.
Rows BookStatsReads::chapter_text_rows(const std::string& slug) {
  // A text is read only where its row keeps no count, as the book list does.
  return db_.fetch_all(
      "SELECT number, title, CASE WHEN content_words IS NULL THEN content END AS content, "
      "content_words, "
      "content_length, typeof(content) = 'text' AND (content_length > 0 OR content <> '') AS "
      "has_text, "
      "status = 'completed' AS accepted "
      "FROM chapters WHERE novel_id = ? ORDER BY number",
      nlohmann::json::array({slug}));
}

// Unlike chapter_text_rows, this loads the full text of each chapter, whether or not a word count
// is stored.
Rows BookStatsReads::progress_rows(const std::string& slug) {
  return db_.fetch_all(
      "SELECT number, title, content, updated_at, created_at FROM chapters WHERE novel_id = ? "
      "ORDER BY number",
      nlohmann::json::array({slug}));
}

}  // namespace vellumor::persistence
