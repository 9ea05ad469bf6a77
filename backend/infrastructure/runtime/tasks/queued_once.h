#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vellumor::runtime {

// Hands keyed work to a queue (a task pool) so that each key has at most one
// run waiting there: a key handed on again before its run has begun only
// replaces that run's input, and the run takes the newest input when it
// begins. A queue that falls behind a load (a crowd of authors saving
// chapters faster than their after-save work runs) then holds one run per
// key, not one per hand-off, and no run works on input already replaced.
// Once a run has begun, the next hand-off of its key queues a run of its own.
//
// `submit` queues a job (returns false when the queue refuses it, shutting
// down: the input is then dropped); `run` does the work with the input.
//
// Thread-safe; the jobs may run on any thread and may outlive this object
// (they then do nothing).
template <typename Input>
class QueuedOnce {
 public:
  using Submit = std::function<bool(const std::string& key, std::function<void()> job)>;
  using Run = std::function<void(const std::string& key, Input input)>;

  QueuedOnce(Submit submit, Run run) : state_(std::make_shared<State>(std::move(submit), std::move(run))) {}
  QueuedOnce(const QueuedOnce&) = delete;
  QueuedOnce& operator=(const QueuedOnce&) = delete;

  // Returns false when a new run was needed and the queue refused it.
  bool hand_on(const std::string& key, Input input) {
    {
      std::lock_guard lock(state_->mu);
      auto found = state_->waiting.find(key);
      if (found != state_->waiting.end()) {
        found->second = std::move(input);
        return true;
      }
      state_->waiting.emplace(key, std::move(input));
    }
    std::weak_ptr<State> weak = state_;
    const bool queued = state_->submit(key, [weak, key] {
      if (const auto state = weak.lock()) state->begin(key);
    });
    if (!queued) {
      std::lock_guard lock(state_->mu);
      state_->waiting.erase(key);
    }
    return queued;
  }

  // Runs queued and not yet begun.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiting.size();
  }

 private:
  struct State {
    State(Submit submit_fn, Run run_fn) : submit(std::move(submit_fn)), run(std::move(run_fn)) {}

    void begin(const std::string& key) {
      Input input;
      {
        std::lock_guard lock(mu);
        auto found = waiting.find(key);
        if (found == waiting.end()) return;
        input = std::move(found->second);
        waiting.erase(found);
      }
      run(key, std::move(input));
    }

    const Submit submit;
    const Run run;
    mutable std::mutex mu;
    std::unordered_map<std::string, Input> waiting;  // guarded by mu
  };

  const std::shared_ptr<State> state_;
};

}  // namespace vellumor::runtime
