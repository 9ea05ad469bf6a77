#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The character appearances a digested chapter records in
// `chapter_elements`, and the lookups that name what appears: the chapter's
// node of the structure tree and a character's row by name. Every call
// throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class ChapterAppearanceStore {
 public:
  // `db` must outlive the store.
  explicit ChapterAppearanceStore(DatabaseConnection& db) : db_(db) {}

  // id of the first chapter node with this number; nullopt when none.
  std::optional<Row> chapter_node(const std::string& novel_id, int chapter_number);
  // id, role of the first `unified_characters` row of this name.
  std::optional<Row> unified_character(const std::string& novel_id, const std::string& name);
  // id of the first `bible_characters` row of this name.
  std::optional<Row> bible_character(const std::string& novel_id, const std::string& name);
  // Records that the element appears in the chapter node, unless that row
  // exists; waits for the writer.
  void link_character(const std::string& id, const std::string& chapter_node_id,
                      const std::string& element_id, const std::string& importance,
                      const std::string& created_at);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
