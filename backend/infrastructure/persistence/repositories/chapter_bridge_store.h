#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The bridge of `chapter_bridges` a chapter hands the next one (one JSON
// text per book and chapter number). Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class ChapterBridgeStore {
 public:
  // `db` must outlive the store.
  explicit ChapterBridgeStore(DatabaseConnection& db) : db_(db) {}

  // Stores or replaces the chapter's bridge and waits for the writer, so
  // that the next chapter's context reads it.
  void save(const std::string& novel_id, int chapter_number, const std::string& bridge_data,
            const std::string& created_at);
  // The row's bridge_data column; nullopt when the chapter has no bridge.
  std::optional<Row> find(const std::string& novel_id, int chapter_number);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
