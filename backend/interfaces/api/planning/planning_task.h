#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application {
class ContinuousPlanningService;
}

// Planning runs on the process's task pool, one at a time per subject (a
// book's macro plan, an act's chapter plan). A stream that asks for a plan
// already running follows that run instead of starting a second one; a run
// whose result nobody stores ends (its model call is cancelled) once its
// last follower has left, and one whose followers all left before it began
// never begins.
namespace vellumor::interfaces {

using PlanningWork = std::function<nlohmann::ordered_json(application::ContinuousPlanningService&)>;

struct PlanningRunSpec {
  std::string subject;  // runs of one subject never overlap
  std::string lane;     // the book, so the pool takes books in turn
  // Sets the subject's records up for a new run: at once when the subject is
  // free, else once the run before has ended.
  std::function<void()> prepare;
  // Called instead of `work` when the run is dropped before it began.
  std::function<void()> dropped;
  PlanningWork work;
};

struct PlanningRun;

// One stream's hold on a run. Leaving (destruction) lets go of it.
class PlanningFollower {
 public:
  explicit PlanningFollower(std::shared_ptr<PlanningRun> run);
  ~PlanningFollower();
  PlanningFollower(const PlanningFollower&) = delete;
  PlanningFollower& operator=(const PlanningFollower&) = delete;

  // The run's answer, or what its work raised (PlanningCancelled when it was
  // cancelled or dropped; a broken promise when the pool stopped first).
  std::shared_future<nlohmann::ordered_json>& answer();
  // The run's work has begun: its records are its own from now on.
  bool started() const;

 private:
  std::shared_ptr<PlanningRun> run_;
};

// Follows the subject's running plan, or starts `spec` as a new run whose
// result goes only to its followers. Throws PlanningCancelled when the pool
// no longer takes tasks (the server is stopping).
std::unique_ptr<PlanningFollower> follow_planning_run(PlanningRunSpec spec);

// Starts `spec` as a run that stores its own result: it runs to its end
// whoever watches, after the subject's running plan if there is one. Throws
// PlanningCancelled when the pool no longer takes tasks.
void start_stored_planning_run(PlanningRunSpec spec);

}  // namespace vellumor::interfaces
