#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/structure/chapter_scene.h"

namespace vellumor::domain {

// Store of the scenes of chapters.
class ChapterSceneRepository {
 public:
  virtual ~ChapterSceneRepository() = default;

  virtual const ChapterScene& save(const ChapterScene& scene) = 0;
  // Stamps the scene's updated_at with now (the caller's object changes too)
  // and rewrites its row.
  virtual ChapterScene& update(ChapterScene& scene) = 0;
  // Inserts or replaces every scene, with one commit.
  virtual const std::vector<ChapterScene>& save_batch(const std::vector<ChapterScene>& scenes) = 0;
  virtual std::optional<ChapterScene> get_by_id(std::string_view scene_id) = 0;
  // The chapter's scenes by order_index, then scene_number.
  virtual std::vector<ChapterScene> get_by_chapter(std::string_view chapter_id) = 0;
  // True when the store reports a changed row.
  virtual bool delete_(std::string_view scene_id) = 0;
  // The number of rows the store reports removed.
  virtual int delete_by_chapter(std::string_view chapter_id) = 0;
};

}  // namespace vellumor::domain
