/*
 * Answers small questions about a book and the rows under it: whether it exists, which book a
 * chapter id belongs to, how far its chapters go, what one chapter says. The two require_
 * functions turn a missing row into a domain exception, so a caller that gets past them can go on
 * to its own work. Each function runs its own statements and keeps nothing between calls. Ids and
 * numbers are bound as parameters, not written into the SQL text.
 */
#include "infrastructure/persistence/repositories/book_rows.h"

#include <nlohmann/json.hpp>

#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

namespace {

struct BookRowQuery {
  const char* query;  // fixed text: the table is never taken from a request
  const char* label;  // how the author calls such a row
};

// Each query takes the row id first and the book id second, and require_row_in_book binds them in
// that order. A new kind needs a query with the same two placeholders.
BookRowQuery book_row_query(BookRow kind) {
  switch (kind) {
    case BookRow::kStoryline:
      return {"SELECT 1 FROM storylines WHERE id = ? AND novel_id = ?", "故事线"};
    case BookRow::kProp:
      return {"SELECT 1 FROM unified_props WHERE id = ? AND novel_id = ?", "道具"};
    case BookRow::kStoryNode:
      return {"SELECT 1 FROM story_nodes WHERE id = ? AND novel_id = ?", "结构节点"};
    case BookRow::kTriple:
      return {"SELECT 1 FROM triples WHERE id = ? AND novel_id = ?", "三元组"};
    case BookRow::kConfluencePoint:
      return {"SELECT 1 FROM confluence_points WHERE id = ? AND novel_id = ?", "汇流点"};
  }
  // Reached for a value outside the enum. It matches no row but still has two placeholders, so the
  // same binding fits and the caller throws its usual not-found error.
  return {"SELECT 1 WHERE 0 AND ? AND ?", "记录"};
}

}  // namespace

bool book_exists(DatabaseConnection& db, const std::string& novel_id) {
  return db.fetch_one("SELECT 1 FROM novels WHERE id = ?", nlohmann::json::array({novel_id}))
      .has_value();
}

void require_book(DatabaseConnection& db, const std::string& novel_id) {
  if (!book_exists(db, novel_id)) throw domain::NovelNotFoundError(novel_id);
}

// The chapters table is asked first, so when both tables hold the id, the chapter row's book is
// the answer.
std::optional<std::string> book_of_chapter(DatabaseConnection& db, const std::string& chapter_id) {
  for (const char* sql : {"SELECT novel_id FROM chapters WHERE id = ?",
                          "SELECT novel_id FROM story_nodes WHERE id = ?"}) {
    const auto row = db.fetch_one(sql, nlohmann::json::array({chapter_id}));
    // A row whose novel_id is null or not text doesn't end the search; the loop goes on to the
    // next table.
    if (row && row->contains("novel_id") && row->at("novel_id").is_string())
      return row->at("novel_id").get<std::string>();
  }
  return std::nullopt;
}

std::optional<long long> highest_chapter_number(DatabaseConnection& db,
                                                const std::string& novel_id) {
  const auto row = db.fetch_one("SELECT MAX(number) AS n FROM chapters WHERE novel_id = ?",
                                nlohmann::json::array({novel_id}));
  // MAX over no chapters still returns one row, holding null, so the type check is what detects a
  // book without chapters.
  if (!row || !(*row)["n"].is_number_integer()) return std::nullopt;
  return (*row)["n"].get<long long>();
}

std::optional<std::string> chapter_content(DatabaseConnection& db, const std::string& novel_id,
                                           long long chapter_number) {
  const auto row = db.fetch_one("SELECT content FROM chapters WHERE novel_id = ? AND number = ?",
                                nlohmann::json::array({novel_id, chapter_number}));
  // A chapter with null content gives nullopt, while one with an empty text gives an empty string.
  if (!row || !(*row)["content"].is_string()) return std::nullopt;
  return (*row)["content"].get<std::string>();
}

void require_row_in_book(DatabaseConnection& db, BookRow kind, const std::string& novel_id,
                         const std::string& row_id) {
  const BookRowQuery row = book_row_query(kind);
  // The ids are bound in the opposite order to this function's parameters, to match the queries'
  // "id = ? AND novel_id = ?".
  if (!db.fetch_one(row.query, nlohmann::json::array({row_id, novel_id}))) {
    throw domain::RowNotInBookError(row.label, row_id);
  }
}

}  // namespace vellumor::persistence
