#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infrastructure/runtime/runtime_json.h"
#include "interfaces/app/app_context.h"
#include "interfaces/settings.h"

namespace spdlog {
class logger;
}

namespace vellumor::persistence {
class CommandChannel;
}

namespace vellumor::runtime {
class WorkerHost;
class WorkerProcess;
}  // namespace vellumor::runtime

namespace vellumor::interfaces {

// The persistence queue as the manager needs it. Empty hooks take the
// process's persistence queue.
struct WorkerPersistenceHooks {
  // Initialises the queue, registers its handlers and starts the consumer when
  // it does not run. Returns true when it started the consumer now.
  std::function<bool()> ensure_consumer;
  // Drains and stops the consumer (when it runs).
  std::function<void()> stop_consumer;
  // Where the worker's commands go: the writer's queue.
  std::function<std::shared_ptr<persistence::CommandChannel>()> commands;
};

struct AutopilotDaemonManagerOptions {
  int log_level = 20;    // the backend's level, handed to the worker
  std::string log_file;  // the backend's configured log file (the worker writes none itself)
  std::function<BackendSettings()> settings_provider;  // default: get_backend_settings
  std::function<std::unique_ptr<runtime::WorkerProcess>()>
      process_factory;  // default: this program as the worker
  // Loads every novel into the shared state; answers the statistics to log.
  // Default: the state bootstrap over the database.
  std::function<runtime::Json()> bootstrap;
  // Runs with a novel's id after the writer stored one of the worker's chapter
  // commands. Default: reload the novel's chapter summaries.
  std::function<void(const std::string& novel_id, std::optional<long long> chapter_number)>
      on_chapter_stored;
  WorkerPersistenceHooks persistence;
  std::chrono::milliseconds stop_wait{2000};           // for the worker to end after the stop event
  std::chrono::milliseconds terminate_wait{1000};      // after SIGTERM
  std::chrono::milliseconds kill_wait{1000};           // after SIGKILL
  std::chrono::milliseconds channel_drain_wait{2000};  // for the worker's last frames once it ended
  std::shared_ptr<spdlog::logger> logger;              // default: this module's logger
};

// The backend's view of its autopilot worker process (the status of /health is
// DaemonStatus of app_context.h): prepares what the
// worker shares with the backend (stream queue, shared state and its
// repository, state bootstrap, query service, persistence consumer), starts
// the worker with a channel to it, reports its status and stops it in
// escalating steps.
//
// Stop order: the worker is signalled and waited for first, then every frame
// it sent is handled, and only then is the persistence consumer drained and
// stopped, so the worker's last writes are applied.
//
// Thread safety: any thread; start/stop/restart are serialised, status()
// never waits for them.
class AutopilotDaemonManager {
 public:
  explicit AutopilotDaemonManager(AutopilotDaemonManagerOptions options = {});
  AutopilotDaemonManager(const AutopilotDaemonManager&) = delete;
  AutopilotDaemonManager& operator=(const AutopilotDaemonManager&) = delete;
  // Stops a worker that still runs.
  ~AutopilotDaemonManager();

  // Prepares and starts the worker; returns early when one runs or the
  // auto-daemon switch is off. Errors of the preparation reach the caller.
  void start();
  // Stops the worker (if any) and the persistence consumer. Never throws.
  void stop();
  // stop() then start(), for a changed model configuration.
  void restart();
  DaemonStatus status();
  // The leftover-process cleanup, on Windows only.
  void cleanup_orphans();

 private:
  void start_locked();
  void stop_locked();

  // Immutable after construction.
  AutopilotDaemonManagerOptions options_;

  std::mutex lifecycle_mu_;  // serialises start/stop

  std::mutex state_mu_;
  std::shared_ptr<runtime::WorkerProcess> process_;  // Guarded by state_mu_.
  std::shared_ptr<runtime::WorkerHost> host_;        // Guarded by state_mu_.
};

}  // namespace vellumor::interfaces
