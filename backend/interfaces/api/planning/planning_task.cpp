#include "interfaces/api/planning/planning_task.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "application/planning/continuous_planning_service.h"
#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/planning_providers.h"

namespace vellumor::interfaces {

using Json = nlohmann::ordered_json;

struct PlanningRun {
  std::string subject;
  bool stored = false;
  std::shared_future<Json> answer;
  const std::shared_ptr<llm::CancelToken> cancel = std::make_shared<llm::CancelToken>();
  int followers = 0;  // guarded by the registry's lock
  std::atomic<bool> started{false};
};

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<PlanningRun>> runs;  // guarded by mu
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives as long as the pool's last task
  return *instance;
}

void forget(const std::shared_ptr<PlanningRun>& run) {
  Registry& all = registry();
  std::lock_guard lock(all.mu);
  const auto it = all.runs.find(run->subject);
  if (it != all.runs.end() && it->second == run) all.runs.erase(it);
}

// A run still going that a newcomer may follow (or must wait for).
bool live(const PlanningRun& run) {
  return run.answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Registers a new run of the plan the request names (its subject) and hands it to the pool. With
// `follower`, the caller is its first follower. REQUIRES: the registry's
// lock is held.
std::shared_ptr<PlanningRun> launch(PlanningRunSpec spec, bool stored,
                                    const std::shared_ptr<PlanningRun>& before) {
  const std::shared_ptr<runtime::TaskPool> pool = get_container()->get_task_pool();
  // The pool joins its tasks before it goes, so the task may hold it by address.
  const runtime::TaskPool* pool_ptr = pool.get();
  auto run = std::make_shared<PlanningRun>();
  run->subject = spec.subject;
  run->stored = stored;
  run->followers = stored ? 0 : 1;
  std::shared_future<Json> previous = before ? before->answer : std::shared_future<Json>();
  // The subject is free: its records are set up now, so that whoever reads
  // them after this call sees the new run.
  if (!previous.valid() && spec.prepare) spec.prepare();
  auto task =
      std::make_shared<std::packaged_task<Json()>>([spec, run, previous, pool_ptr]() -> Json {
        struct Forget {
          const std::shared_ptr<PlanningRun>& run;
          ~Forget() { forget(run); }
        } forget_at_end{run};
        // One run of a subject at a time: an earlier one still going ends first
        // (a cancelled one within a moment).
        if (previous.valid()) previous.wait();
        bool wanted = true;
        {
          std::lock_guard lock(registry().mu);
          wanted = run->stored || run->followers > 0;
        }
        if (!wanted || run->cancel->cancelled() || pool_ptr->stopping()) {
          if (spec.dropped) spec.dropped();
          throw application::PlanningCancelled();
        }
        if (previous.valid() && spec.prepare) spec.prepare();
        run->started = true;
        llm::CancelScope scope(run->cancel);
        const auto service = providers::get_continuous_planning_service();
        service->set_stop_check([pool_ptr, cancel = run->cancel] {
          return pool_ptr->stopping() || cancel->cancelled();
        });
        return spec.work(*service);
      });
  run->answer = task->get_future().share();
  if (!pool->submit(llm::with_current_trace([task] { (*task)(); }), spec.lane))
    throw application::PlanningCancelled();
  registry().runs[spec.subject] = run;
  return run;
}

}  // namespace

PlanningFollower::PlanningFollower(std::shared_ptr<PlanningRun> run) : run_(std::move(run)) {}

PlanningFollower::~PlanningFollower() {
  std::lock_guard lock(registry().mu);
  // The last follower of a run whose result nobody stores: its model call
  // would only spend time and a pool thread that another book is waiting for.
  if (--run_->followers == 0 && !run_->stored) run_->cancel->request_stop();
}

std::shared_future<Json>& PlanningFollower::answer() { return run_->answer; }

bool PlanningFollower::started() const { return run_->started.load(); }

std::unique_ptr<PlanningFollower> follow_planning_run(PlanningRunSpec spec) {
  Registry& all = registry();
  std::lock_guard lock(all.mu);
  const auto it = all.runs.find(spec.subject);
  std::shared_ptr<PlanningRun> current = it != all.runs.end() ? it->second : nullptr;
  if (current && live(*current) && !current->cancel->stop_requested()) {
    ++current->followers;
    return std::make_unique<PlanningFollower>(current);
  }
  auto run = launch(std::move(spec), false, current && live(*current) ? current : nullptr);
  return std::make_unique<PlanningFollower>(std::move(run));
}

void start_stored_planning_run(PlanningRunSpec spec) {
  Registry& all = registry();
  std::lock_guard lock(all.mu);
  const auto it = all.runs.find(spec.subject);
  std::shared_ptr<PlanningRun> current = it != all.runs.end() ? it->second : nullptr;
  launch(std::move(spec), true, current && live(*current) ? current : nullptr);
}

}  // namespace vellumor::interfaces
