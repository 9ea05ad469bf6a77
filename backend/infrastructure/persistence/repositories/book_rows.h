#pragma once

#include <string>

namespace vellumor::persistence {

class DatabaseConnection;

// Rows that belong to one book and are named by their own id in requests
// that also name the book.
enum class BookRow { kStoryline, kProp, kStoryNode, kTriple, kConfluencePoint };

// Throws domain::NovelNotFoundError unless the book exists: for writes that
// would otherwise store rows of a book that is not there.
void require_book(DatabaseConnection& db, const std::string& novel_id);

// Throws domain::RowNotInBookError unless the row of `kind` keyed `row_id`
// belongs to `novel_id`. A row of another book reads as not found, so a
// request through one book's path never reaches another book's row.
void require_row_in_book(DatabaseConnection& db, BookRow kind, const std::string& novel_id, const std::string& row_id);

}  // namespace vellumor::persistence
