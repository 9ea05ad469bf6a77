/*
 * Passes a novel's title and premise, with the chapter number, to build_narrative_promise_block
 * and returns its text unchanged, keeping no state.
 */
#include "application/analysis/narrative_sync/novel_promise_block.h"

#include "application/analysis/narrative_sync/narrative_promise.h"
#include "domain/novel/novel.h"

namespace vellumor::application::narrative {

std::string NovelPromiseBlock::build(const domain::Novel& novel, int chapter_number) {
  return build_narrative_promise_block(novel.title, novel.premise, chapter_number);
}

}  // namespace vellumor::application::narrative
