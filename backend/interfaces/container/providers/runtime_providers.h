#pragma once

#include <memory>

// The cross-process runtime's services.
namespace vellumor::runtime {
class BackgroundTaskService;
}

namespace vellumor::interfaces::providers {

// The one background task queue of the process (kept by the container, so
// the process has one set of worker threads). Its tasks call the voice-drift
// scoring and the narrative synchronisation of a saved chapter; without a
// model or knowledge service (warned) that task does nothing. It is registered with the process's
// resource manager under kBackgroundTaskResourceId, whose shutdown in the backend's stop sequence
// stops its threads.
std::shared_ptr<runtime::BackgroundTaskService> get_background_task_service();

inline constexpr char kBackgroundTaskResourceId[] = "queue:background_tasks";

}  // namespace vellumor::interfaces::providers
