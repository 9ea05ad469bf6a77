/*
 * Streams a novel's chapter nodes row by row into a vector of id and number pairs, leaving filter
 * and order to the query.
 */
#include "infrastructure/persistence/repositories/chapter_node_refs.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

std::vector<ChapterNodeRef> list_chapter_node_refs(DatabaseConnection& db,
                                                   const std::string& novel_id) {
  std::vector<ChapterNodeRef> refs;
  db.get_connection().for_each_row(
      "SELECT id, number FROM story_nodes WHERE novel_id = ? AND node_type = 'chapter' ORDER BY "
      "order_index ASC",
      nlohmann::json::array({novel_id}), [&](const RowView& row) {
        // The id gets a std::string of its own, so the entry does not depend on the row after the
        // callback.
        refs.push_back(ChapterNodeRef{std::string(row.text(0)), static_cast<int>(row.integer(1))});
      });
  return refs;
}

}  // namespace vellumor::persistence
