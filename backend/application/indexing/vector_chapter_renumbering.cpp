#include "application/indexing/vector_chapter_renumbering.h"

#include "domain/chapter/chapter_renumber.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::application {

namespace {

auto& vector_chapter_renumbering_log() {
  static auto instance = logging::get_logger("application.indexing.renumber");
  return instance;
}

}  // namespace

void VectorChapterRenumbering::on_chapter_deleted(const std::string& novel_id, int deleted_chapter_number) {
  try {
    const auto store = store_ ? store_() : nullptr;
    if (!store) return;
    const domain::ChapterRenumberSpec spec{novel_id, deleted_chapter_number};
    const auto changed = store->renumber_chapter_metadata_for_novel(
        spec, {vectors::novel_collection_name(novel_id, "chunks"), vectors::novel_collection_name(novel_id, "triples"), "chapters"});
    if (!changed) {
      VLOG_DEBUG(vector_chapter_renumbering_log(), "向量存储不支持章节重编号，已跳过: novel={}", novel_id);
      return;
    }
    VLOG_INFO(vector_chapter_renumbering_log(), "向量章节重编号完成: novel={} deleted_chapter={} changed={}", novel_id, deleted_chapter_number,
              *changed);
  } catch (const std::exception& error) {
    VLOG_WARN(vector_chapter_renumbering_log(), "向量章节重编号失败: novel={} err={}", novel_id, error.what());
  }
}

void install_vector_chapter_renumbering(VectorChapterRenumbering::StoreSource store) {
  update_manuscript_hooks([&](ManuscriptHooks& hooks) {
    hooks.renumber_coordinator = std::make_shared<VectorChapterRenumbering>(std::move(store));
  });
}

}  // namespace vellumor::application
