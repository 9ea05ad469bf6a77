#pragma once

#include "domain/chapter/chapter_row_index.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The chapter rows of table `chapters` for the structure tree: listings read
// number, status and the text's length, never the text. Deletes go through
// SqliteChapterRepository (queued with renumbering).
//
// Thread safety: one instance per request.
class SqliteChapterRowIndex final : public domain::ChapterRowIndex {
 public:
  // `db` must outlive the index.
  explicit SqliteChapterRowIndex(DatabaseConnection& db);

  std::vector<domain::ChapterRowSummary> list_summaries(const std::string& novel_id) override;
  std::optional<domain::ChapterRowSummary> find_by_number(const std::string& novel_id,
                                                          int number) override;
  std::string content_of(const std::string& chapter_id) override;
  void delete_(const std::string& chapter_id) override;
  void close_number(const std::string& novel_id, int number) override;

 private:
  DatabaseConnection& db_;
  SqliteChapterRepository chapters_;
};

}  // namespace vellumor::persistence
