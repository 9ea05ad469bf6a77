/*
 * Connects the application's life cycle to the GTK main loop and to detached threads. Setup stores
 * the manager before starting the start-up thread, and the first close request starts the shutdown
 * thread. These threads capture the runtime by reference, so it must outlive them.
 */
#include "lib/app_runtime.h"

#include <exception>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "backend/backend_lifecycle.h"
#include "backend/backend_paths.h"
#include "lib/main_window.h"
#include "platform/fatal.h"
#include "platform/folders.h"

namespace vellumor::desktop {

std::optional<std::filesystem::path> AppRuntime::resource_dir() const {
  return platform::resource_dir();
}

std::optional<std::filesystem::path> AppRuntime::executable_path() const {
  return platform::executable_path();
}

std::variant<std::filesystem::path, std::string> AppRuntime::app_data_dir() const {
  return platform::app_data_dir();
}

// The code is stored before the quit is queued, so it is in place when gtk_main returns and main
// reads it. g_idle_add may be called from any thread, and its callback runs in the main loop.
void AppRuntime::request_exit(int code) {
  exit_code_.store(code);
  g_idle_add(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      // An exception leaving a thread's function would call std::terminate, so standard ones are
      // reported through fatal here.
      try {
        body();
      } catch (const std::exception& error) {
        platform::fatal(error.what());
      }
    }).detach();
  } catch (const std::system_error& error) {
    platform::fatal(fmt::format("failed to spawn thread: {}", error.what()));
  }
}

void setup_application(AppRuntime& runtime) {
  auto manager = std::make_unique<BackendManager>(runtime, resolve_project_root(runtime));
  {
    std::lock_guard lock(runtime.state().manager_mu);
    // An existing manager is kept; the new one is then destroyed on return.
    if (!runtime.state().manager) runtime.state().manager = std::move(manager);
  }
  spawn_detached([&runtime] { run_backend_startup(runtime.state()); });
}

void handle_close_request(AppRuntime& runtime, MainWindow& window) {
  // exchange returns the previous value: the first call gets false and starts the shutdown, while
  // later calls get true and only hide the window.
  bool already = runtime.shutdown_requested.exchange(true);
  window.hide();
  if (!already) spawn_detached([&runtime] { request_graceful_shutdown(runtime.state()); });
}

}  // namespace vellumor::desktop
