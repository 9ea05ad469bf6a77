#pragma once

#include <memory>

// The chapter generation engine's and the autopilot's services; null with a
// warning until their subsystems are part of the build.
namespace vellumor::domain {
class LLMService;
}
namespace vellumor::application::ports {
class AutoNovelGenerationWorkflow;
class ContextBuilder;
class HostedWriteService;
class SceneDirectorService;
}  // namespace vellumor::application::ports
namespace vellumor::application::chapter_craft {
class MemoryEngine;
}

namespace vellumor::interfaces::providers {

// The process's one memory engine (learning with the shared model service
// unless a caller hands it its own): every context builder's story slots read
// it and every chapter write-back updates it, so no builder serves a stale
// copy of what a chapter taught another.
std::shared_ptr<application::chapter_craft::MemoryEngine> get_memory_engine();
// A new builder whose story slots read get_memory_engine().
std::shared_ptr<application::ports::ContextBuilder> get_context_builder();
std::shared_ptr<application::ports::SceneDirectorService> get_scene_director_service();
// The workflow over `llm` (the worker passes the shared model service).
std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> build_auto_workflow(
    std::shared_ptr<domain::LLMService> llm);
// build_auto_workflow over the shared model service.
std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> get_auto_workflow();
std::shared_ptr<application::ports::HostedWriteService> get_hosted_write_service();

}  // namespace vellumor::interfaces::providers
