#pragma once

#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The reads of a character's profile that no store owns: the chapters the
// character was cast in and the latest lines the character spoke. Every
// call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class CharacterProfileReads {
 public:
  // `db` must outlive the reads.
  explicit CharacterProfileReads(DatabaseConnection& db) : db_(db) {}

  // number, title, importance, relation_type, notes of each chapter slot of
  // the character on this book's nodes (ids are per book), by number.
  Rows cast_history(const std::string& novel_id, const std::string& character_id);
  // chapter_number, event_summary of the book's latest five narrative
  // events whose summary begins with `prefix`, compared as literal text.
  Rows events_starting_with(const std::string& novel_id, const std::string& prefix);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
