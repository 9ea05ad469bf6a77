#include "infrastructure/runtime/tasks/task_pool.h"

#include <exception>
#include <utility>

#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {
namespace {

auto& task_pool_log() {
  static auto logger = logging::get_logger("runtime.task_pool");
  return logger;
}

}  // namespace

TaskPool::TaskPool(std::size_t thread_count) : thread_count_(thread_count == 0 ? 1 : thread_count) {}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_.load() || joined_) return false;
  queue_.push_back(std::move(task));
  // Threads start with the first task: most processes never schedule one.
  if (threads_.size() < thread_count_ && running_ + queue_.size() > threads_.size()) {
    threads_.emplace_back([this] { run_worker(); });
  }
  wake_.notify_one();
  return true;
}

std::size_t TaskPool::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void TaskPool::run_worker() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
    if (stopping_.load()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      VLOG_ERROR(task_pool_log(), "background task failed: {}", error.what());
    } catch (...) {
      VLOG_ERROR(task_pool_log(), "background task failed with an unknown error");
    }
    lock.lock();
    --running_;
    idle_.notify_all();
  }
}

std::size_t TaskPool::shutdown(std::chrono::milliseconds drain_limit) {
  std::vector<std::thread> threads;
  std::size_t dropped = 0;
  {
    std::unique_lock lock(mu_);
    if (joined_) return 0;
    stopping_.store(true);
    dropped = queue_.size();
    queue_.clear();
    wake_.notify_all();
    if (!idle_.wait_for(lock, drain_limit, [this] { return running_ == 0; })) {
      VLOG_WARN(task_pool_log(), "background tasks still running after {} ms; waiting for them to end", drain_limit.count());
    }
    joined_ = true;
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  if (dropped > 0) VLOG_WARN(task_pool_log(), "{} queued background tasks dropped at shutdown", dropped);
  return dropped;
}

}  // namespace vellumor::runtime
