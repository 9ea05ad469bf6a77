#pragma once

#include <functional>
#include <future>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application {
class ContinuousPlanningService;
}

namespace vellumor::interfaces {

using PlanningWork = std::function<nlohmann::ordered_json(application::ContinuousPlanningService&)>;

// Runs `work` on the process's task pool over a planning service of its own,
// whose model calls end (PlanningCancelled) once the pool shuts down. The
// task does not depend on whoever waits for it: a stream whose client leaves
// drops the future and the plan still runs to its end. The future holds the
// answer or what `work` raised. Throws PlanningCancelled when the pool no
// longer takes tasks (the server is stopping).
std::future<nlohmann::ordered_json> start_planning_task(PlanningWork work);

}  // namespace vellumor::interfaces
