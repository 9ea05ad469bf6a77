#pragma once

#include <memory>
#include <string>

#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "engine/pipeline/base_story_pipeline.h"

namespace vellumor::engine::pipelines {

// The pipeline of a genre without one of its own: the base steps, plus the
// genre's theme agent in the context step (directives, persona, rules, skills
// context) and in the content validation (audit findings that change neither
// the step's outcome nor the validation verdict). With an empty genre key, or
// a genre no agent serves, it runs the base steps unchanged. An agent that
// throws is logged and never fails a step.
//
// Thread safety: as the base pipeline, one chapter at a time per instance.
class ThemedStoryPipeline : public pipeline::BaseStoryPipeline {
 public:
  // `themes`: where the agent is looked up; null means the process's
  // discovered registry. A given registry must already be filled.
  explicit ThemedStoryPipeline(
      std::string genre_key = "",
      std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes = nullptr);

  const std::string& genre_key() const { return genre_key_; }

  // The agent serving the genre key, looked up anew for every call; null for
  // an empty key, a genre without an agent, or a lookup that throws (logged at
  // debug level).
  std::shared_ptr<const application::chapter_craft::ThemeAgent> get_theme_agent() const;

  pipeline::StepResult step_build_context(pipeline::PipelineContext& context) override;
  pipeline::StepResult step_validate_content(pipeline::PipelineContext& context) override;

  // Appends the beats of the agent's first matching beat template (by
  // priority) to the context text; nothing without an agent or an outline.
  // No step calls it. Throws what the agent throws.
  void enrich_script_context(pipeline::PipelineContext& context) const;

 private:
  // Immutable after construction.
  std::string genre_key_;
  std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes_;
};

}  // namespace vellumor::engine::pipelines
