#pragma once

#include <functional>
#include <memory>
#include <string>

#include "application/novels/manuscript_hooks.h"

namespace vellumor::domain {
class VectorStore;
}

namespace vellumor::application {

// The vector step of a chapter delete: moves the chapter numbers (and the
// chapter-bound point ids) of the novel's points in "novel_{id}_chunks",
// "novel_{id}_triples" and "chapters" down past the deleted chapter. Vectors
// are not recomputed. A store that cannot renumber, or none at all, leaves
// the step out; a failure is logged, never raised.
class VectorChapterRenumbering final : public ChapterRenumberCoordinator {
 public:
  using StoreSource = std::function<std::shared_ptr<domain::VectorStore>()>;

  explicit VectorChapterRenumbering(StoreSource store) : store_(std::move(store)) {}
  void on_chapter_deleted(const std::string& novel_id, int deleted_chapter_number) override;

 private:
  StoreSource store_;
};

// Installs the step as the manuscript hooks' renumber coordinator; each
// process calls it once at start-up.
void install_vector_chapter_renumbering(VectorChapterRenumbering::StoreSource store);

}  // namespace vellumor::application
