#include "interfaces/container/providers/generation_providers.h"

#include "application/ports/analysis_services.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/generation_services.h"
#include "domain/ports/llm_service.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

namespace {

constexpr const char* kGenerationLater = "章节生成引擎";
constexpr const char* kAutopilotLater = "自动驾驶子系统";

}  // namespace

std::shared_ptr<application::ports::ContextBuilder> get_context_builder() {
  // Collaborators: bible service, storyline manager, relationship engine,
  // vector store, novel, chapter and plot arc stores, embedding service,
  // foreshadowing, story node, bible, chapter element and triple stores, the
  // causal edge, character state and narrative debt stores (each optional,
  // logged at debug "… 不可用（context_builder）: …"), a storyline store,
  // the confluence point store, the worldbuilding store, the evolution
  // context presenter and the evolution store.
  return unavailable<application::ports::ContextBuilder>("get_context_builder", kGenerationLater);
}

std::shared_ptr<application::ports::SceneDirectorService> get_scene_director_service() {
  // Collaborator: model service; logs the model notice for "scene director".
  return unavailable<application::ports::SceneDirectorService>("get_scene_director_service", kGenerationLater);
}

std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> build_auto_workflow(
    std::shared_ptr<domain::LLMService> /*llm*/) {
  // Collaborators: context builder, consistency checker, storyline manager,
  // plot arc store, `llm`, state extractor, state updater, bible and
  // foreshadowing stores, voice fingerprint service, conflict detection,
  // cliché scanner, evolution gate service.
  return unavailable<application::ports::AutoNovelGenerationWorkflow>("build_auto_workflow", kAutopilotLater);
}

std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> get_auto_workflow() {
  // Logs the model notice for "workflow" once the workflow is built.
  return build_auto_workflow(get_llm_service());
}

std::shared_ptr<application::ports::HostedWriteService> get_hosted_write_service() {
  // Collaborators: auto workflow, chapter service, novel service, chapter
  // aftermath pipeline.
  return unavailable<application::ports::HostedWriteService>("get_hosted_write_service", "章节分析与审校子系统");
}

}  // namespace vellumor::interfaces::providers
