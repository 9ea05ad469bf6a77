#pragma once

#include "engine/pipelines/themed_story_pipeline.h"

namespace vellumor::engine::pipelines {

// The wuxia genre's pipeline: the themed steps, plus the fixed wuxia writing
// rules at the end of the context and the combat-logic and modern-slang
// checks in the content validation (findings only; the verdict stays the
// policy validator's).
class WuxiaPipeline : public ThemedStoryPipeline {
 public:
  static constexpr char kDefaultGenreKey[] = "wuxia";
  // Declared for the genre; no step reads them.
  static constexpr int TARGET_WORDS = 3000;
  static constexpr double MIN_PASS_SCORE = 0.55;
  static constexpr int BATCH_WRITE_INTERVAL = 3;
  static constexpr int COMBAT_SCENE_MAX_WORDS = 800;
  static constexpr char CULTIVATION_DETAIL_LEVEL[] = "full";

  // An empty `genre_key` means "wuxia".
  explicit WuxiaPipeline(
      std::string genre_key = "",
      std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes = nullptr);

  pipeline::StepResult step_build_context(pipeline::PipelineContext& context) override;
  pipeline::StepResult step_validate_content(pipeline::PipelineContext& context) override;
};

}  // namespace vellumor::engine::pipelines
