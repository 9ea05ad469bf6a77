/*
 * Turns the deletion of a chapter into a single store call: the store is obtained, the collections
 * are chosen, and the novel id and deleted number go along as the spec the store renumbers by.
 */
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

void VectorChapterRenumbering::on_chapter_deleted(const std::string& novel_id,
                                                  int deleted_chapter_number) {
  try {
    // The source is called on every deletion, so a store that appears or is replaced after
    // construction is picked up. An empty source function counts as having no store, and calling
    // it unguarded would throw.
    const auto store = store_ ? store_() : nullptr;
    if (!store) return;
    const domain::ChapterRenumberSpec spec{novel_id, deleted_chapter_number};
    // A supplied name function replaces the three defaults entirely; it does not add to them.
    const std::vector<std::string> collections =
        names_ ? names_(novel_id)
               : std::vector<std::string>{vectors::novel_collection_name(novel_id, "chunks"),
                                          vectors::novel_collection_name(novel_id, "triples"),
                                          "chapters"};
    const auto changed = store->renumber_chapter_metadata_for_novel(spec, collections);
    if (!changed) return;  // a store that cannot renumber is skipped quietly
    VLOG_INFO(vector_chapter_renumbering_log(), "向量章号元数据已处理 {} 条（含 id 重挂） novel={}",
              *changed, novel_id);
  } catch (const std::exception& error) {
    VLOG_ERROR(vector_chapter_renumbering_log(), "向量章号元数据更新失败 novel={}: {}", novel_id,
               error.what());
  }
}

}  // namespace vellumor::application
