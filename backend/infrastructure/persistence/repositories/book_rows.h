#pragma once

#include <optional>
#include <string>

namespace vellumor::persistence {

class DatabaseConnection;

// Rows that belong to one book and are named by their own id in requests
// that also name the book.
enum class BookRow { kStoryline, kProp, kStoryNode, kTriple, kConfluencePoint };

// True when the book exists. Throws the database's errors.
bool book_exists(DatabaseConnection& db, const std::string& novel_id);

// Throws domain::NovelNotFoundError unless the book exists: for writes that
// would otherwise store rows of a book that is not there.
void require_book(DatabaseConnection& db, const std::string& novel_id);

// The book of the chapter row with this id, else of the story node with it;
// nullopt when neither exists. Throws the database's errors.
std::optional<std::string> book_of_chapter(DatabaseConnection& db, const std::string& chapter_id);

// The highest chapter number of the book; nullopt when it has no chapter.
// Throws the database's errors.
std::optional<long long> highest_chapter_number(DatabaseConnection& db,
                                                const std::string& novel_id);

// The stored text of the book's chapter with this number; nullopt when there
// is no such chapter or it holds no text. Throws the database's errors.
std::optional<std::string> chapter_content(DatabaseConnection& db, const std::string& novel_id,
                                           long long chapter_number);

// Throws domain::RowNotInBookError unless the row of `kind` keyed `row_id`
// belongs to `novel_id`. A row of another book reads as not found, so a
// request through one book's path never reaches another book's row.
void require_row_in_book(DatabaseConnection& db, BookRow kind, const std::string& novel_id,
                         const std::string& row_id);

}  // namespace vellumor::persistence
