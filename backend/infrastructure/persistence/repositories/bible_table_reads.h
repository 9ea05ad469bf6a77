#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The bible's tables as stored, for the checkpoint and snapshot captures:
// the `bibles` row and its five lists, each ordered by id (timeline notes
// by sort order, then id). Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class BibleTableReads {
 public:
  // `db` must outlive the reads.
  explicit BibleTableReads(DatabaseConnection& db) : db_(db) {}

  // id, schema_version, extensions, created_at, updated_at; nullopt when the
  // book has no bible.
  std::optional<Row> bible_row(const std::string& novel_id);
  // The character columns a capture keeps, from `unified_characters`.
  Rows character_rows(const std::string& novel_id);
  Rows world_setting_rows(const std::string& novel_id);
  Rows location_rows(const std::string& novel_id);
  Rows timeline_note_rows(const std::string& novel_id);
  Rows style_note_rows(const std::string& novel_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
