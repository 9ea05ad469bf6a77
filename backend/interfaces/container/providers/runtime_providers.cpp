#include "interfaces/container/providers/runtime_providers.h"

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "common/json/json_numbers.h"
#include "common/time/timestamps.h"
#include "infrastructure/runtime/resources/resource_manager.h"
#include "infrastructure/runtime/tasks/background_task_service.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/narrative_sync_provider.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

namespace {

// The background queue as a resource of the process's manager, so the stop
// sequence closes it: the manager runs its shutdown hooks only when it has
// resources to close, and the queue may well be the only one. Holds the
// service weakly; a container reset lets the old service go with its last
// holder.
class BackgroundTaskResource final : public runtime::ManagedResource {
 public:
  explicit BackgroundTaskResource(std::weak_ptr<runtime::BackgroundTaskService> service)
      : service_(std::move(service)), created_at_(timestamps::epoch_seconds()) {}

  runtime::ResourceType resource_type() const override { return runtime::ResourceType::kQueue; }
  std::string resource_id() const override { return std::string(kBackgroundTaskResourceId); }
  bool shutdown(double /*timeout_seconds*/) override {
    if (auto alive = service_.lock()) alive->stop();
    return true;
  }
  bool health_check() override { return true; }
  // Reports the moment of the call as its last use: the queue is never idle
  // by the manager's rule, so an idle clean-up cannot end it.
  runtime::ResourceMetrics get_metrics() override {
    const auto alive = service_.lock();
    return {runtime::ResourceType::kQueue,
            resource_id(),
            created_at_,
            timestamps::epoch_seconds(),
            0,
            alive ? static_cast<long long>(alive->pending()) : 0,
            alive != nullptr};
  }

 private:
  const std::weak_ptr<runtime::BackgroundTaskService> service_;
  const double created_at_;
};

std::shared_ptr<runtime::BackgroundTaskService> build_background_task_service() {
  runtime::BackgroundTaskCollaborators collaborators;
  // score_chapter: the voice drift service's statistics scoring, a fresh
  // service per task (the provider builds one per call).
  collaborators.score_chapter = [](const std::string& novel_id, long long chapter_number,
                                   const std::string& content) {
    get_voice_drift_service()->score_chapter(novel_id, static_cast<int>(chapter_number), content,
                                             std::nullopt);
  };
  // sync_chapter_narrative: the narrative synchronisation after a chapter is
  // saved, over the container's stores; left empty (its task does nothing)
  // without the model service or the knowledge service.
  if (narrative_sync_available()) {
    collaborators.sync_chapter_narrative = [](const std::string& novel_id, long long chapter_number,
                                              const std::string& content) {
      run_chapter_narrative_sync(
          novel_id, json_numbers::clamp_to_int(static_cast<std::int64_t>(chapter_number)), content);
    };
  }
  auto service = std::make_shared<runtime::BackgroundTaskService>(std::move(collaborators));
  try {
    runtime::get_resource_manager().register_resource(
        std::make_shared<BackgroundTaskResource>(service));
  } catch (const runtime::ResourceManagerShutdownError&) {
    // Asked for while the process stops: nothing will close it, so it takes
    // no tasks from the start.
    service->stop();
  }
  return service;
}

}  // namespace

std::shared_ptr<runtime::BackgroundTaskService> get_background_task_service() {
  return cached<runtime::BackgroundTaskService>("get_background_task_service",
                                                build_background_task_service);
}

}  // namespace vellumor::interfaces::providers
