#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/child_process.h"

namespace vellumor::desktop {

class AppHandle;

// The desktop program's one record of the backend child. The application
// keeps it behind the manager lock (see ManagedState); `start` and `stop`
// REQUIRE that lock. The slots `child`, `group` and `port` each have a lock
// of their own, held briefly and never two at once.
class BackendManager {
 public:
  // `app` must outlive the manager.
  BackendManager(AppHandle& app, std::filesystem::path project_root);
  BackendManager(const BackendManager&) = delete;
  BackendManager& operator=(const BackendManager&) = delete;
  // Runs `stop`, so no backend outlives the record.
  ~BackendManager();

  // Chooses a port, finds the backend, prepares the data and log folders and
  // starts the child in its own process group. Returns the port, or the
  // message of the failing step; on failure the slots stay unchanged.
  std::variant<std::uint16_t, std::string> start();

  // Kills the child's process group, then the child, and waits for it.
  // Empties `child` and `group`; `port` keeps its value. Logs nothing when
  // there is nothing to stop.
  void stop();

  // Port of the last successful start; 0 before the first.
  std::uint16_t port() const;

  // The secret every backend this manager starts requires of its clients
  // (the page gets it through the bridge). One per manager, so a restarted
  // backend takes the page's token as it is.
  const std::string& api_token() const { return api_token_; }

  // True while the child slot holds a process that has not exited (an
  // error in asking counts as running).
  bool is_running();

  // The outcome of one look at the child during the graceful shutdown.
  enum class ChildState { kReleased, kExited, kRunning };
  // Reaps the child if it has ended (logging its status) and empties the slot.
  ChildState poll_child_exit();

  AppHandle& app() const { return app_; }
  const std::filesystem::path& project_root() const { return project_root_; }

 private:
  // Immutable after construction.
  AppHandle& app_;
  const std::filesystem::path project_root_;
  const std::string api_token_;

  mutable std::mutex child_mu_;
  std::unique_ptr<platform::ChildProcess> child_;  // guarded by child_mu_
  mutable std::mutex group_mu_;
  std::unique_ptr<platform::ProcessGroup> group_;  // guarded by group_mu_
  mutable std::mutex port_mu_;
  std::uint16_t port_ = 0;  // guarded by port_mu_
};

// The application's managed state: the manager behind the manager lock.
// Empty until the setup step puts the manager in.
struct ManagedState {
  std::mutex manager_mu;
  std::unique_ptr<BackendManager> manager;  // guarded by manager_mu
  // Set by the shutdown thread, never cleared: no backend starts after it.
  bool closing = false;  // guarded by manager_mu
};

// Hands the child's output and error pipes to drain threads.
void spawn_output_drains(platform::ChildProcess& child);

}  // namespace vellumor::desktop
