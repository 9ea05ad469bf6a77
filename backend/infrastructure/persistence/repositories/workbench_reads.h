#pragma once

#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The two reads of the workbench context that no store owns. Neither loads
// a chapter's text. Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class WorkbenchReads {
 public:
  // `db` must outlive the reads.
  explicit WorkbenchReads(DatabaseConnection& db) : db_(db) {}

  // id, number, title, word_count of the book's chapters, by number.
  Rows chapter_digest_rows(const std::string& novel_id);
  // How many narrative events the book has.
  long long narrative_event_count(const std::string& novel_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
