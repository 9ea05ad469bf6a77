#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the backend does between building its HTTP application and serving
// the first request, and again when it stops. One per HTTP process.
//
// Start-up, in order: reset novels left "running", start the persistence
// consumer (the single writer), recover chapter drafts, start the autopilot
// worker, register the workflow node types. Every step but the worker start
// logs its own failure and lets the start go on.
//
// Shutdown, in order, under the 8 s force-exit watchdog: stop the worker
// (its last writes reach the queue), close the runtime resources (thread
// pools, caches; their share of 3 s), drain and stop the persistence consumer,
// close the database without a checkpoint, checkpoint the WAL on a fresh
// connection, close the model service, log the stopped banner.
namespace vellumor::interfaces {

// The collaborators the lifecycle calls; each may be empty (then its step
// does nothing).
struct LifecycleHooks {
  std::function<void()> start_daemon;   // throws to end the start-up
  std::function<void()> stop_daemon;    // signal, wait, escalate
  std::function<int()> recover_drafts;  // replays draft files; returns their count
  std::function<std::vector<std::string>()> init_dag_node_registry;  // sorted node type names
  std::function<void()> close_llm_service;
  std::function<void()> finish_vector_work;  // queued index work, then the store's unsaved changes
};

class BackendLifecycle {
 public:
  BackendLifecycle(double startup_time, LifecycleHooks hooks);
  BackendLifecycle(const BackendLifecycle&) = delete;
  BackendLifecycle& operator=(const BackendLifecycle&) = delete;

  // The start-up sequence; `registered_route_count` is only logged.
  // Throws what `start_daemon` throws.
  void startup(std::size_t registered_route_count);

  // The graceful shutdown sequence. Never throws.
  void shutdown();

  // Start-up steps.
  void stop_all_running_novels();
  void bootstrap_persistence_consumer();
  void recover_drafts();
  void init_dag_node_registry();

  // Shutdown steps.
  void stop_persistence_consumer();
  void close_runtime_resources();
  void close_database(bool skip_checkpoint);
  void checkpoint_sqlite_wal_safe();
  void close_llm_service();
  void log_stopped(std::string_view title);

  // The stopped banner's uptime text: "3723.40s (1.03h)".
  static std::string uptime_text(double seconds);

 private:
  const double startup_time_;
  const LifecycleHooks hooks_;
};

}  // namespace vellumor::interfaces
