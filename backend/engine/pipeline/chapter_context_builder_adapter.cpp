/*
 * Forwards the pipeline's two context requests unchanged to the shared builder and returns its
 * text as it comes.
 */
#include "engine/pipeline/chapter_context_builder_adapter.h"

namespace vellumor::engine::pipeline {

ChapterContextBuilderAdapter::ChapterContextBuilderAdapter(std::shared_ptr<application::ports::ContextBuilder> builder)
    : builder_(std::move(builder)) {}

std::string ChapterContextBuilderAdapter::build_context(const std::string& novel_id, int chapter_number,
                                                        const std::string& outline, int token_budget) {
  return builder_->build_context(novel_id, chapter_number, outline, token_budget);
}

std::string ChapterContextBuilderAdapter::character_voice_anchors(const std::string& novel_id) {
  return builder_->build_voice_anchor_system_section(novel_id);
}

std::shared_ptr<ChapterContextBuilder> make_chapter_context_builder(
    std::shared_ptr<application::ports::ContextBuilder> builder) {
  // Passing null through lets the caller see an absent port; an adapter around null would fail
  // only later, as both methods dereference builder_ without a check.
  if (!builder) return nullptr;
  return std::make_shared<ChapterContextBuilderAdapter>(std::move(builder));
}

}  // namespace vellumor::engine::pipeline
