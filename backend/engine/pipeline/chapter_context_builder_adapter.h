#pragma once

#include <memory>
#include <string>

#include "application/ports/generation_services.h"
#include "engine/pipeline/pipeline_ports.h"

namespace vellumor::engine::pipeline {

// The pipeline's context port over the chapter engine's context builder: the
// final context text with the step's token budget, and the characters' voice
// anchors.
class ChapterContextBuilderAdapter final : public ChapterContextBuilder {
 public:
  // `builder` must not be null.
  explicit ChapterContextBuilderAdapter(std::shared_ptr<application::ports::ContextBuilder> builder);

  std::string build_context(const std::string& novel_id, int chapter_number, const std::string& outline,
                            int token_budget) override;
  std::string character_voice_anchors(const std::string& novel_id) override;

 private:
  const std::shared_ptr<application::ports::ContextBuilder> builder_;
};

// The adapter over `builder`, or null when `builder` is null.
std::shared_ptr<ChapterContextBuilder> make_chapter_context_builder(
    std::shared_ptr<application::ports::ContextBuilder> builder);

}  // namespace vellumor::engine::pipeline
