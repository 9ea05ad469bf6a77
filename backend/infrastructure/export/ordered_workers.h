#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vellumor::exporting {

// Runs jobs on threads of its own, each thread with a state of its own (one
// that no two threads may share, such as a Pango context), and hands the
// results back in the order the jobs came. The owner bounds what is in
// flight by taking the oldest result before it submits more.
//
// Thread safety: `submit`, `next` and `pending` belong to one thread (the
// owner); `work` runs on the workers, one job per state at a time.
template <typename State, typename Job, typename Result>
class OrderedWorkers {
 public:
  using Work = std::function<Result(State&, Job&)>;

  // One thread per state; `work` must not keep references into a job.
  OrderedWorkers(std::vector<std::unique_ptr<State>> states, Work work)
      : states_(std::move(states)), work_(std::move(work)) {
    try {
      for (auto& state : states_) threads_.emplace_back([this, raw = state.get()] { serve(*raw); });
    } catch (...) {
      stop();
      throw;
    }
  }
  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;
  // Drops the jobs not started, waits for the running ones and joins.
  ~OrderedWorkers() { stop(); }

  void submit(Job job) {
    std::promise<Result> promise;
    results_.push_back(promise.get_future());
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(std::move(job), std::move(promise));
    }
    wake_.notify_one();
  }

  // The result of the oldest job not taken yet, once it is ready; throws
  // what its work threw. REQUIRES: pending() > 0.
  Result next() {
    std::future<Result> oldest = std::move(results_.front());
    results_.pop_front();
    return oldest.get();
  }

  std::size_t pending() const { return results_.size(); }

 private:
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void serve(State& state) {
    while (true) {
      std::pair<Job, std::promise<Result>> task;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        task.second.set_value(work_(state, task.first));
      } catch (...) {
        task.second.set_exception(std::current_exception());
      }
    }
  }

  // Immutable after construction.
  std::vector<std::unique_ptr<State>> states_;
  Work work_;
  std::vector<std::thread> threads_;
  // The owner's.
  std::deque<std::future<Result>> results_;
  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::pair<Job, std::promise<Result>>> queue_;
  bool stopping_ = false;
};

}  // namespace vellumor::exporting
