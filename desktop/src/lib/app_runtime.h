#pragma once

#include <atomic>
#include <functional>

#include "backend/app_handle.h"
#include "backend/backend_manager.h"

namespace vellumor::desktop {

class MainWindow;

// The running application: its folders, its exit request, the managed state
// and the close-request flag. One per process; lives for the whole run.
class AppRuntime : public AppHandle {
 public:
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  std::variant<std::filesystem::path, std::string> app_data_dir() const override;
  // Callable from any thread: quits the GTK main loop from the main thread.
  void request_exit(int code) override;

  int exit_code() const { return exit_code_.load(); }
  ManagedState& state() { return state_; }

  // Set by the first close request, never cleared.
  std::atomic<bool> shutdown_requested{false};

 private:
  ManagedState state_;
  std::atomic<int> exit_code_{0};
};

// Creates the backend manager for `runtime` and starts the start-up thread.
void setup_application(AppRuntime& runtime);

// The window's close request: veto, hide, and start the shutdown thread once.
void handle_close_request(AppRuntime& runtime, MainWindow& window);

// Starts a detached thread, ending the program if it cannot be created.
void spawn_detached(std::function<void()> body);

}  // namespace vellumor::desktop
