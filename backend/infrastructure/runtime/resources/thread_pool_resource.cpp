/*
 * Runs submitted jobs on a fixed set of threads that take them from one queue. submit() wraps a
 * task and passes it to enqueue(), which queues it and wakes a worker; State::work() runs it
 * outside the lock. One mutex and one condition variable in State serve both the workers waiting
 * for jobs and shutdown() waiting for the workers to leave. Each thread holds its own reference to
 * State, not to the pool object.
 */
#include "infrastructure/runtime/resources/thread_pool_resource.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

namespace {

auto thread_pool_resource_log() {
  static auto log = logging::get_logger("infrastructure.runtime.resources");
  return log;
}

constexpr std::size_t kUnhealthyQueueLength = 100;

}  // namespace

// Shared with the worker threads, so a worker left running after a timed-out
// shutdown never touches freed memory.
struct ThreadPoolResource::State {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;  // Guarded by mu.
  bool shut_down = false;                   // Guarded by mu.
  // Workers that have not yet left work(); shutdown() waits for it to reach zero.
  int running_workers = 0;                  // Guarded by mu.
  long long usage_count = 0;                // Guarded by mu.
  double last_used_at = 0.0;                // Guarded by mu.
  // Atomic, so that a running task can poll it without taking the mutex.
  std::atomic<bool> stop_requested{false};
  std::vector<std::thread> workers;  // Joined or detached once, by shutdown.

  static void work(const std::shared_ptr<State>& state, std::string thread_name) {
    // pthread_setname_np refuses longer names instead of cutting them. A long prefix therefore
    // loses the index: "background-worker-3" becomes "background-work".
    thread_name.resize(
        std::min<std::size_t>(thread_name.size(), 15));  // the OS keeps 15 characters
    pthread_setname_np(pthread_self(), thread_name.c_str());
    std::unique_lock lock(state->mu);
    while (true) {
      state->changed.wait(lock, [&] { return state->shut_down || !state->queue.empty(); });
      // The queue is tested rather than `shut_down`, so jobs queued before the shutdown still run
      // before the worker leaves.
      if (state->queue.empty()) break;  // shut down and drained
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      // Released during the job, so that other workers can take jobs and callers can enqueue.
      lock.unlock();
      job();  // a packaged task: its failure goes to its future
      lock.lock();
    }
    --state->running_workers;
    // Workers and shutdown() wait on the same variable; waking just one waiter could miss
    // shutdown().
    state->changed.notify_all();
  }
};

ThreadPoolResource::ThreadPoolResource(std::string name, int workers,
                                       std::string thread_name_prefix, Clock clock)
    : name_(std::move(name)),
      clock_(clock ? std::move(clock) : Clock([] { return timestamps::epoch_seconds(); })),
      created_at_(clock_()),
      state_(std::make_shared<State>()) {
  state_->last_used_at = created_at_;
  if (thread_name_prefix.empty()) thread_name_prefix = name_;
  // Zero or a negative number still gives one worker. The count is set before any thread starts
  // because each worker lowers it on leaving, which cannot happen before shutdown, so the loop
  // bound below stays fixed.
  state_->running_workers = std::max(workers, 1);
  for (int i = 0; i < state_->running_workers; ++i) {
    state_->workers.emplace_back(&State::work, state_, fmt::format("{}-{}", thread_name_prefix, i));
  }
}

// Uses the default time-out of 5 s, and returns at once if the pool was already shut down.
ThreadPoolResource::~ThreadPoolResource() { shutdown(); }

void ThreadPoolResource::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    // Tested under the same lock as the push, so no job can enter the queue after shutdown() has
    // set the flag and the workers have drained it.
    if (state_->shut_down)
      throw ThreadPoolShutdownError(fmt::format("ThreadPool {} has been shutdown", name_));
    // Usage counts submissions, not finished jobs, and the last use is likewise the time of the
    // latest submission.
    ++state_->usage_count;
    state_->last_used_at = clock_();
    state_->queue.push_back(std::move(job));
  }
  state_->changed.notify_one();
}

bool ThreadPoolResource::stop_requested() const { return state_->stop_requested.load(); }

bool ThreadPoolResource::shutdown(double timeout_seconds) {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    if (state_->shut_down) return true;
    state_->shut_down = true;
    // Moving the threads out under the lock makes this call their sole owner, so each is joined or
    // detached exactly once. Destroying a std::thread that is still joinable would terminate the
    // process.
    workers.swap(state_->workers);
  }
  // Raised before the wait begins, so long tasks that poll it can end within the time-out.
  state_->stop_requested = true;
  state_->changed.notify_all();
  bool finished;
  {
    std::unique_lock lock(state_->mu);
    // A negative time-out counts as zero, which only checks whether the workers have already left.
    finished = state_->changed.wait_for(
        lock, std::chrono::duration<double>(std::max(timeout_seconds, 0.0)),
        [&] { return state_->running_workers == 0; });
  }
  for (auto& worker : workers) {
    if (finished) {
      // Each worker has already counted itself out, so the join waits only for the thread's last
      // steps and not for a job.
      worker.join();
    } else {
      worker.detach();
    }
  }
  if (!finished) {
    VLOG_WARN(thread_pool_resource_log(),
              "[ResourceManager] 线程池 {} 关闭失败: {:.2f}s 内仍有任务未结束", name_,
              timeout_seconds);
    return false;
  }
  VLOG_INFO(thread_pool_resource_log(), "[ResourceManager] 线程池 {} 已关闭", name_);
  return true;
}

bool ThreadPoolResource::health_check() {
  std::lock_guard lock(state_->mu);
  // Only waiting jobs count, as running ones have left the queue: 99 waiting is healthy, 100 is
  // not.
  return !state_->shut_down && state_->queue.size() < kUnhealthyQueueLength;
}

ResourceMetrics ThreadPoolResource::get_metrics() {
  // The 0 is a filler that can be read only if the flag is switched on between here and the
  // return.
  const double now = keep_when_idle_ ? clock_() : 0;
  std::lock_guard lock(state_->mu);
  return {ResourceType::kThreadPool,
          resource_id(),
          created_at_,
          keep_when_idle_ ? now : state_->last_used_at,
          state_->usage_count,
          0,
          !state_->shut_down};
}

}  // namespace vellumor::runtime
