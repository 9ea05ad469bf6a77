/*
 * Saves a chapter text as a history draft under the chapter's row id, using the context's store or
 * a temporary one.
 */
#include "engine/pipeline/pipeline_drafts.h"

#include <optional>

#include "application/novels/chapter_draft_store.h"
#include "application/novels/write_barrier.h"
#include "common/text/unicode.h"
#include "engine/pipeline/pipeline_context.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::engine::pipeline {

std::string chapter_row_id(const PipelineContext& context) {
  if (context.chapter_node && !context.chapter_node->id.empty()) return context.chapter_node->id;
  // Without a node id the key is derived: novel "n1", chapter 3 gives "chapter-n1-chapter-3".
  return "chapter-" + context.novel_id + "-chapter-" + std::to_string(context.chapter_number);
}

void keep_history_draft(const PipelineContext& context, const std::string& text,
                        const char* source) {
  if (text::is_blank(text)) return;
  // Declared before own_store so that it is destroyed after it: the temporary store is given a
  // pointer to this barrier. Both stay empty when the context brings a store.
  std::optional<application::PersistenceWriteBarrier> barrier;
  std::optional<application::ChapterDraftStore> own_store;
  application::ChapterDraftStore* store = context.chapter_draft_store.get();
  if (store == nullptr) {
    persistence::DatabaseConnection& db = persistence::get_database();
    store = &own_store.emplace(db, &barrier.emplace(db));
  }
  store->save_draft(context.novel_id, chapter_row_id(context), context.chapter_number, text,
                    context.outline, source);
}

}  // namespace vellumor::engine::pipeline
