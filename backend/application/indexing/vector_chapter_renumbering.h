#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/novels/manuscript_hooks.h"

namespace vellumor::domain {
class VectorStore;
}

namespace vellumor::application {

// The vector step of a chapter delete: moves the chapter numbers (and the
// chapter-bound point ids) of the novel's points in its collections
// ("novel_{id}_chunks", "novel_{id}_triples" and "chapters" unless told
// otherwise) down past the deleted chapter. Vectors are not recomputed. A
// store that cannot renumber, or none at all, leaves the step out; a failure
// is logged, never raised.
class VectorChapterRenumbering final : public ChapterRenumberCoordinator {
 public:
  using StoreSource = std::function<std::shared_ptr<domain::VectorStore>()>;
  using CollectionNames = std::function<std::vector<std::string>(const std::string& novel_id)>;

  explicit VectorChapterRenumbering(StoreSource store, CollectionNames names = {})
      : store_(std::move(store)), names_(std::move(names)) {}
  void on_chapter_deleted(const std::string& novel_id, int deleted_chapter_number) override;

 private:
  StoreSource store_;
  CollectionNames names_;
};

}  // namespace vellumor::application
