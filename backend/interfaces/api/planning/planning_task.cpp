#include "interfaces/api/planning/planning_task.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "application/planning/continuous_planning_service.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/planning_providers.h"

namespace vellumor::interfaces {

std::future<nlohmann::ordered_json> start_planning_task(PlanningWork work) {
  const std::shared_ptr<runtime::TaskPool> pool = get_container()->get_task_pool();
  // The pool joins its tasks before it goes, so the task may hold it by address.
  const runtime::TaskPool* pool_ptr = pool.get();
  auto task = std::make_shared<std::packaged_task<nlohmann::ordered_json()>>([work = std::move(work), pool_ptr] {
    const auto service = providers::get_continuous_planning_service();
    service->set_stop_check([pool_ptr] { return pool_ptr->stopping(); });
    return work(*service);
  });
  std::future<nlohmann::ordered_json> answer = task->get_future();
  if (!pool->submit(llm::with_current_trace([task] { (*task)(); }))) throw application::PlanningCancelled();
  return answer;
}

}  // namespace vellumor::interfaces
