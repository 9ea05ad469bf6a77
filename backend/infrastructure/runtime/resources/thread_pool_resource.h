#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "infrastructure/runtime/resources/managed_resource.h"

namespace vellumor::runtime {

// Submitting to a pool after its shutdown: "ThreadPool {name} has been shutdown".
class ThreadPoolShutdownError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fixed set of worker threads, named "{prefix}-{i}", running submitted tasks
// in order. Shutdown tells long tasks to end (stop_requested()), lets the
// queued ones run and waits for the workers at most its time-out: an open
// event stream never holds a stop. Workers still busy after it are left to
// finish on their own; they keep the pool's inner state alive.
//
// Thread safety: every operation from any thread.
class ThreadPoolResource final : public ManagedResource {
 public:
  using Clock = std::function<double()>;  // seconds since the epoch

  // `thread_name_prefix` empty: the name.
  ThreadPoolResource(std::string name, int workers = 12, std::string thread_name_prefix = {},
                     Clock clock = nullptr);
  ThreadPoolResource(const ThreadPoolResource&) = delete;
  ThreadPoolResource& operator=(const ThreadPoolResource&) = delete;
  ~ThreadPoolResource() override;

  // Throws ThreadPoolShutdownError once shut down.
  template <typename F>
  auto submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(task));
    auto future = packaged->get_future();
    enqueue([packaged] { (*packaged)(); });
    return future;
  }

  // A pool that whole route groups depend on: it reports itself in use at
  // every look, so an idle clean-up never shuts it down under them.
  void keep_when_idle() { keep_when_idle_ = true; }

  // Set when shutdown begins; long-running tasks check it between units of work.
  bool stop_requested() const;
  const std::string& name() const { return name_; }

  ResourceType resource_type() const override { return ResourceType::kThreadPool; }
  std::string resource_id() const override { return "threadpool:" + name_; }
  // False (with a warning) when workers were still busy at the time-out.
  bool shutdown(double timeout_seconds = kDefaultShutdownTimeout) override;
  // False once shut down or with 100 or more tasks waiting.
  bool health_check() override;
  ResourceMetrics get_metrics() override;

 private:
  struct State;
  void enqueue(std::function<void()> job);

  const std::string name_;
  const Clock clock_;
  const double created_at_;
  std::shared_ptr<State> state_;
  std::atomic<bool> keep_when_idle_{false};
};

}  // namespace vellumor::runtime
