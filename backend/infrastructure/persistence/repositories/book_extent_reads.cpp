/*
 * Works out where a book ends in one query, then brings SQLite's 64-bit result into the range of
 * int.
 */
#include "infrastructure/persistence/repositories/book_extent_reads.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

// With a target of 30, chapters up to 12 give 30 and chapters up to 34 give 34; with a target of
// 0, chapters up to 12 still give 0.
int book_last_chapter(DatabaseConnection& db, std::string_view novel_id) {
  // A book without a target (0, not planned yet) has no known end.
  const auto row = db.fetch_one(
      "SELECT CASE WHEN target.chapters > 0 THEN MAX(target.chapters, "
      "COALESCE((SELECT MAX(number) FROM chapters WHERE novel_id = ?1), 0)) ELSE 0 END AS "
      "last_chapter "
      "FROM (SELECT COALESCE((SELECT target_chapters FROM novels WHERE id = ?1), 0) AS chapters) "
      "AS target",
      nlohmann::json::array({std::string(novel_id)}));
  if (!row || !(*row)["last_chapter"].is_number_integer()) return 0;
  const long long last = (*row)["last_chapter"].get<long long>();
  if (last < 0) return 0;
  // Clamps first, since casting a value beyond int's range would give an unrelated number.
  return last > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(last);
}

}  // namespace vellumor::persistence
