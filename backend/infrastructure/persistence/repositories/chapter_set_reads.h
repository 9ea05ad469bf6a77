#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The chapter rows a checkpoint captures and a chapter-set restore walks:
// ids and numbers only, except the one row the writer keeps as a draft
// before it goes. Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class ChapterSetReads {
 public:
  // `db` must outlive the reads.
  explicit ChapterSetReads(DatabaseConnection& db) : db_(db) {}

  // id of each chapter that holds text (anything but blanks), by number.
  Rows written_chapter_ids(const std::string& novel_id);
  // id, number of every chapter, highest number first.
  Rows chapters_highest_first(const std::string& novel_id);
  // How many of `chapter_ids` (a JSON list of ids) the book still holds.
  long long count_present(const std::string& novel_id, const nlohmann::json& chapter_ids);

  // On the writer's open transaction: id, number, content, outline of the
  // book's chapter; nullopt when it is not the book's.
  static std::optional<Row> chapter_within(SqliteConnection& connection,
                                           const nlohmann::json& chapter_id,
                                           const std::string& novel_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
