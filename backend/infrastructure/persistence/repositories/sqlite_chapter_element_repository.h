#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/structure/chapter_element_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;
class StatementExecutor;

// The links of chapters to story elements, in table `chapter_elements`.
// Writes follow the single-writer rule of the database handle: off the
// writer thread each statement is queued and the call returns at once, and
// a queued delete reports one changed row.
//
// Thread safety: one instance per request; it holds no state of its own.
class SqliteChapterElementRepository final : public domain::ChapterElementRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteChapterElementRepository(DatabaseConnection& db);
  // The process's handle of `db_path`.
  explicit SqliteChapterElementRepository(const std::string& db_path);

  const domain::ChapterElement& save(const domain::ChapterElement& element) override;
  const std::vector<domain::ChapterElement>& save_batch(
      const std::vector<domain::ChapterElement>& elements) override;
  std::vector<domain::ChapterElement> get_by_chapter(std::string_view chapter_id) override;
  std::vector<domain::ChapterElement> get_by_chapter_and_type(
      std::string_view chapter_id, domain::ElementType element_type) override;
  std::vector<domain::ChapterElement> get_by_element(domain::ElementType element_type,
                                                     std::string_view element_id) override;
  bool delete_(std::string_view element_link_id) override;
  int delete_by_chapter(std::string_view chapter_id) override;
  bool exists(std::string_view chapter_id, domain::ElementType element_type,
              std::string_view element_id, domain::RelationType relation_type) override;
  std::vector<domain::PlannedCastMember> get_planned_cast_sync(
      std::string_view chapter_id) override;
  domain::CastSlot upsert_cast_slot_sync(const domain::CastSlotUpdate& slot) override;
  std::vector<domain::CharacterActivity> get_recent_char_activity_sync(std::string_view novel_id,
                                                                       int chapter_number,
                                                                       int window = 5) override;

  // The writes of the element routes, which infer from the links right
  // after: each returns once the writer has committed it (or throws its
  // error), so the inference reads the links as written.
  void save_and_wait(const domain::ChapterElement& element);
  // Deletes the chapter's links and stores `elements` in one transaction.
  void replace_chapter_links_and_wait(std::string_view chapter_id,
                                      const std::vector<domain::ChapterElement>& elements);
  // False (nothing written) when no link has this id.
  bool delete_and_wait(std::string_view element_link_id);

  // Inserts the link through `executor` (a connection inside the caller's
  // transaction); an existing id is the store's key error.
  static void insert_with(StatementExecutor& executor, const domain::ChapterElement& element);

 private:
  std::vector<domain::ChapterElement> query(std::string_view sql, const nlohmann::json& params);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
