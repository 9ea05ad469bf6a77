#include "infrastructure/runtime/tasks/task_pool.h"

#include <exception>
#include <utility>

#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {
namespace {

auto& task_pool_log() {
  static auto logger = logging::get_logger("runtime.task_pool");
  return logger;
}

}  // namespace

TaskPool::TaskPool(std::size_t thread_count, std::function<void()> on_idle,
                   std::function<bool()> may_widen)
    : thread_count_(thread_count == 0 ? 1 : thread_count),
      lane_limit_(thread_count_ > 1 ? thread_count_ - 1 : 1),
      on_idle_(std::move(on_idle)),
      may_widen_(std::move(may_widen)) {}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::submit(std::function<void()> task, const std::string& lane) {
  return enqueue(std::move(task), lane, false);
}

bool TaskPool::submit_serial(std::function<void()> task, const std::string& lane) {
  return enqueue(std::move(task), lane, true);
}

bool TaskPool::enqueue(std::function<void()> task, const std::string& lane, bool serial) {
  std::lock_guard lock(mu_);
  if (stopping_.load() || joined_) return false;
  Lane& queue = lanes_[lane];
  queue.serial = queue.serial || serial;
  if (queue.queue.empty()) turn_.push_back(lane);
  queue.queue.push_back(std::move(task));
  ++queued_;
  // Threads start with the first task: most processes never schedule one.
  if (threads_.size() < thread_count_ && running_ + queued_ > threads_.size()) {
    threads_.emplace_back([this] { run_worker(); });
  }
  wake_.notify_all();
  return true;
}

std::size_t TaskPool::pending() const {
  std::lock_guard lock(mu_);
  return queued_ + running_;
}

bool TaskPool::has_runnable() const {
  for (const auto& name : turn_) {
    const Lane& lane = lanes_.at(name);
    if (lane.running < limit_of(lane)) return true;
  }
  return false;
}

bool TaskPool::may_take() const {
  return has_runnable() && (running_ == 0 || !may_widen_ || may_widen_());
}

std::function<void()> TaskPool::take_next(std::string& lane) {
  for (auto it = turn_.begin(); it != turn_.end(); ++it) {
    Lane& candidate = lanes_.at(*it);
    if (candidate.running >= limit_of(candidate)) continue;
    lane = *it;
    std::function<void()> task = std::move(candidate.queue.front());
    candidate.queue.pop_front();
    ++candidate.running;
    --queued_;
    turn_.erase(it);
    if (!candidate.queue.empty()) turn_.push_back(lane);
    return task;
  }
  return {};
}

void TaskPool::run_worker() {
  std::unique_lock lock(mu_);
  while (true) {
    const auto ready = [this] { return stopping_.load() || may_take(); };
    if (!ready()) {
      // A thread the gate keeps waiting holds nothing either: the wait may
      // last as long as the requests that keep the gate shut.
      if (on_idle_) {
        lock.unlock();
        on_idle_();
        lock.lock();
      }
      // Only a gate holding back a queued task is asked again on a timer;
      // with nothing queued the thread sleeps until a task arrives.
      while (!ready()) {
        if (may_widen_ && has_runnable()) {
          wake_.wait_for(lock, kWidenRecheck);
        } else {
          wake_.wait(lock);
        }
      }
    }
    if (stopping_.load()) return;
    std::string lane;
    std::function<void()> task = take_next(lane);
    ++running_;
    lock.unlock();
    try {
      // A task that makes a model call without a trace of its own makes one
      // current on this thread: the next task must not record its calls
      // there (every book digested on the thread went into the first book's
      // trace).
      llm::TraceScope fresh_trace(nullptr);
      task();
    } catch (const std::exception& error) {
      VLOG_ERROR(task_pool_log(), "background task failed: {}", error.what());
    } catch (...) {
      VLOG_ERROR(task_pool_log(), "background task failed with an unknown error");
    }
    task = nullptr;  // what the task held goes before the lane is counted free
    lock.lock();
    --running_;
    Lane& finished = lanes_.at(lane);
    --finished.running;
    if (finished.running == 0 && finished.queue.empty()) lanes_.erase(lane);
    idle_.notify_all();
    // A lane at its limit may take a thread again.
    wake_.notify_all();
  }
}

std::size_t TaskPool::shutdown(std::chrono::milliseconds drain_limit) {
  std::vector<std::thread> threads;
  std::size_t dropped = 0;
  {
    std::unique_lock lock(mu_);
    if (joined_) return 0;
    stopping_.store(true);
    dropped = queued_;
    for (auto& [name, lane] : lanes_) lane.queue.clear();
    turn_.clear();
    queued_ = 0;
    wake_.notify_all();
    if (!idle_.wait_for(lock, drain_limit, [this] { return running_ == 0; })) {
      VLOG_WARN(task_pool_log(),
                "background tasks still running after {} ms; waiting for them to end",
                drain_limit.count());
    }
    joined_ = true;
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  if (dropped > 0)
    VLOG_WARN(task_pool_log(), "{} queued background tasks dropped at shutdown", dropped);
  return dropped;
}

}  // namespace vellumor::runtime
