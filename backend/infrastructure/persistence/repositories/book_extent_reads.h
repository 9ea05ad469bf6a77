#pragma once

#include <string_view>

namespace vellumor::persistence {

class DatabaseConnection;

// The last chapter of a book: its target chapter count, or its highest
// chapter number once it has outgrown the target. 0 (no known end) for a
// book without a target (not planned yet) or without a row.
// One statement over the novel's row and the chapters' (novel, number) key,
// whatever the book's length. Throws the database's errors.
int book_last_chapter(DatabaseConnection& db, std::string_view novel_id);

}  // namespace vellumor::persistence
