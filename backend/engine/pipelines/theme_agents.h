#pragma once

#include <memory>
#include <string_view>

#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "engine/pipelines/pipeline_registry.h"

namespace vellumor::engine::pipelines {

// The process's theme agent registry, made and filled by discovery on first
// use and then only read, so any thread may use it. Agents are immutable, so
// one discovered registry serves every chapter exactly as a registry
// rediscovered per lookup would, without rebuilding eleven agents twice a
// chapter.
std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry>
discovered_theme_agent_registry();

// The theme agent registry's two pipeline lookups. They forward to the
// process's pipeline registry and live here, beside the discovered registry,
// because the application layer that holds the agent registry may not name
// engine pipeline types.
// The class of the genre's own pipeline, else the themed pipeline's.
PipelineClass get_pipeline_class(std::string_view genre_key);
// A new pipeline of that class for the genre.
std::unique_ptr<pipeline::BaseStoryPipeline> create_pipeline(std::string_view genre_key);

}  // namespace vellumor::engine::pipelines
