#pragma once

#include <string>
#include <vector>

namespace vellumor::persistence {

class DatabaseConnection;

// A chapter node of the structure tree by its id and number only.
struct ChapterNodeRef {
  std::string id;
  int number = 0;
};

// The novel's chapter nodes in tree order (order_index), one statement that
// reads two columns: the autopilot walks them on every writing pass of a book
// that may hold thousands, and needs the whole node of one only.
std::vector<ChapterNodeRef> list_chapter_node_refs(DatabaseConnection& db,
                                                   const std::string& novel_id);

}  // namespace vellumor::persistence
