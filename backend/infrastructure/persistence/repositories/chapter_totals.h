#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumor::persistence {

class DatabaseConnection;

// The sums a book keeps over its chapters of one status (the table
// chapter_totals, moved by the database's triggers with every write of a
// chapter's book, status, word count or length, whichever path makes it).
struct ChapterStatusTotals {
  std::optional<std::string> status;  // nullopt: the chapters without a status
  std::int64_t chapters = 0;
  std::int64_t written = 0;     // kept word count above zero
  std::int64_t words = 0;       // kept word counts
  std::int64_t uncounted = 0;   // rows that keep no word count (counted from their text where read)
  std::int64_t characters = 0;  // kept lengths
  std::int64_t with_text = 0;   // length above zero
};

// One entry per status the book's chapters have, none for a book without
// chapters; the read steps through no entry per chapter. Throws the
// database's errors.
std::vector<ChapterStatusTotals> read_chapter_totals(DatabaseConnection& db,
                                                     std::string_view novel_id);

}  // namespace vellumor::persistence
