#include "interfaces/container/providers/runtime_providers.h"

#include "application/ports/analysis_services.h"
#include "infrastructure/runtime/resources/resource_manager.h"
#include "infrastructure/runtime/tasks/background_task_service.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

namespace {

std::shared_ptr<runtime::BackgroundTaskService> build_background_task_service() {
  runtime::BackgroundTaskCollaborators collaborators;
  // score_chapter: the voice drift service's scoring, once it exists (asked
  // now so its absence is warned).
  get_voice_drift_service();
  // sync_chapter_narrative: the narrative synchronisation after a chapter is
  // saved, over the model service, knowledge service, triple, foreshadowing,
  // storyline, chapter, plot arc and narrative event stores and the chapter
  // indexing service.
  warn_unavailable("BackgroundTaskService.sync_chapter_narrative", "章节分析与审校子系统的章节后叙事同步");
  auto service = std::make_shared<runtime::BackgroundTaskService>(std::move(collaborators));
  std::weak_ptr<runtime::BackgroundTaskService> weak = service;
  runtime::get_resource_manager().add_shutdown_hook([weak] {
    if (auto alive = weak.lock()) alive->stop();
  });
  return service;
}

}  // namespace

std::shared_ptr<runtime::BackgroundTaskService> get_background_task_service() {
  return cached<runtime::BackgroundTaskService>("get_background_task_service", build_background_task_service);
}

}  // namespace vellumor::interfaces::providers
