#pragma once

#include <optional>
#include <vector>

#include "domain/chapter/chapter.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// Store of the chapters of all novels.
class ChapterRepository {
 public:
  virtual ~ChapterRepository() = default;

  // Inserts the chapter or updates its row; the stored novel and number of an
  // existing row never change through save.
  virtual void save(const Chapter& chapter) = 0;
  // The chapter, or nullopt when no row has this id.
  virtual std::optional<Chapter> get_by_id(const ChapterId& chapter_id) = 0;
  // The novel's chapters in ascending number order.
  virtual std::vector<Chapter> list_by_novel(const NovelId& novel_id) = 0;
  virtual bool exists(const ChapterId& chapter_id) = 0;
  // Deletes the chapter and renumbers every later chapter and every chapter
  // reference of the book. A chapter that does not exist is no error.
  virtual void delete_(const ChapterId& chapter_id) = 0;
};

}  // namespace vellumor::domain
