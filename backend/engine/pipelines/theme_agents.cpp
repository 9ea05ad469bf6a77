/*
 * Holds the one shared theme agent registry behind a pointer to const, and forwards the pipeline
 * lookups to the process-wide pipeline registry.
 */
#include "engine/pipelines/theme_agents.h"

namespace vellumor::engine::pipelines {

std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry>
discovered_theme_agent_registry() {
  static const std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> kRegistry =
      [] {
        std::shared_ptr<application::chapter_craft::ThemeAgentRegistry> registry =
            application::chapter_craft::make_theme_agent_registry();
        // Discovery runs only when the new registry came back empty, and inside the static's
        // initialiser, so no caller sees a half-filled registry.
        if (registry->registered_keys().empty()) registry->auto_discover();
        return registry;
      }();
  return kRegistry;
}

PipelineClass get_pipeline_class(std::string_view genre_key) {
  return get_pipeline_registry().get_pipeline_class(genre_key);
}

std::unique_ptr<pipeline::BaseStoryPipeline> create_pipeline(std::string_view genre_key) {
  return get_pipeline_registry().create_pipeline(genre_key);
}

}  // namespace vellumor::engine::pipelines
