#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/structure/chapter_scene_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The scenes of chapters, in table `chapter_scenes`. Writes follow the
// single-writer rule of the database handle: off the writer thread each
// statement is queued and the call returns at once, and a queued delete
// reports one changed row.
//
// Thread safety: one instance per request; it holds no state of its own.
class SqliteChapterSceneRepository final : public domain::ChapterSceneRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteChapterSceneRepository(DatabaseConnection& db);
  // The process's handle of `db_path`.
  explicit SqliteChapterSceneRepository(const std::string& db_path);

  const domain::ChapterScene& save(const domain::ChapterScene& scene) override;
  domain::ChapterScene& update(domain::ChapterScene& scene) override;
  const std::vector<domain::ChapterScene>& save_batch(
      const std::vector<domain::ChapterScene>& scenes) override;
  std::optional<domain::ChapterScene> get_by_id(std::string_view scene_id) override;
  std::vector<domain::ChapterScene> get_by_chapter(std::string_view chapter_id) override;
  bool delete_(std::string_view scene_id) override;
  int delete_by_chapter(std::string_view chapter_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
