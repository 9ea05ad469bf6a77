#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The premise row the narrative governance reads. Every call throws the
// database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class GovernanceBookReads {
 public:
  // `db` must outlive the reads.
  explicit GovernanceBookReads(DatabaseConnection& db) : db_(db) {}

  // title, premise, target_chapters; nullopt when there is no such book.
  std::optional<Row> premise_row(const std::string& novel_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
