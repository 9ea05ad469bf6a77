#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The rows the statistics read: books with their explicit stage, and the
// chapters of one book in number order. `slug` is a book's id (or, for the
// manifest, its slug). Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class BookStatsReads {
 public:
  // `db` must outlive the reads.
  explicit BookStatsReads(DatabaseConnection& db) : db_(db) {}

  // id, title, author, current_stage, target_chapters, explicit_stage of
  // every book, newest first.
  Rows manifest_rows();
  // The same columns for the book whose id or slug is `slug`.
  std::optional<Row> manifest_row(const std::string& slug);
  // number, title.
  Rows outline_rows(const std::string& slug);
  // number, title, content (only where the row keeps no word count),
  // content_words, content_length, has_text, accepted.
  Rows chapter_text_rows(const std::string& slug);
  // number, title, content, updated_at, created_at.
  Rows progress_rows(const std::string& slug);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
