#include "engine/pipelines/wuxia_pipeline.h"

#include <utility>

#include "engine/pipelines/wuxia_rules.h"

namespace vellumor::engine::pipelines {

WuxiaPipeline::WuxiaPipeline(
    std::string genre_key,
    std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes)
    : ThemedStoryPipeline(genre_key.empty() ? std::string(kDefaultGenreKey) : std::move(genre_key),
                          std::move(themes)) {}

pipeline::StepResult WuxiaPipeline::step_build_context(pipeline::PipelineContext& context) {
  pipeline::StepResult result = ThemedStoryPipeline::step_build_context(context);
  // The rules go in whatever the themed step answered: a failed context step
  // ends the run anyway, and the rules never hurt.
  context.context_text += kWuxiaRulesBlock;
  return result;
}

pipeline::StepResult WuxiaPipeline::step_validate_content(pipeline::PipelineContext& context) {
  pipeline::StepResult result = ThemedStoryPipeline::step_validate_content(context);
  if (context.chapter_content.empty()) return result;
  for (auto& violation : wuxia_violations(context.chapter_content)) {
    context.validation_violations.push_back(std::move(violation));
  }
  return result;
}

}  // namespace vellumor::engine::pipelines
