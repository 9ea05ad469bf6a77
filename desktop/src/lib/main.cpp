// vellumor: the desktop program. One window "main" shows the embedded UI
// while the backend starts beside it; a second start only focuses it.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "assets/asset_lookup.h"
#include "assets/embedded_asset_table.h"
#include "common/app_identity.h"
#include "lib/app_runtime.h"
#include "lib/main_window.h"
#include "platform/child_process.h"
#include "platform/fatal.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/single_instance.h"

namespace {

using namespace vellumor::desktop;

// How long a second start keeps trying to reach a running instance whose
// socket is not up yet (it takes the lock just before listening).
constexpr int kForwardWaitMs = 5000;

std::string second_start_request(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int index = 0; index < argc; ++index) args.push_back(argv[index]);
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return nlohmann::json{{"cwd", error ? "" : cwd.string()}, {"args", args}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct InstanceWatch {
  vellumor::desktop::platform::PrimaryInstance* primary;
  MainWindow* window;
};

gboolean on_instance_request(gint, GIOCondition, gpointer data) {
  auto* watch = static_cast<InstanceWatch*>(data);
  while (watch->primary->accept_request()) watch->window->focus_existing();
  return G_SOURCE_CONTINUE;
}

// Termination signals and logout act like the window's close button, so the
// backend gets its orderly shutdown instead of the parent-death kill.
gboolean on_termination_signal(gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  handle_close_request(window->runtime(), *window);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  log::init_from_env();
  log::info(log::kAppTarget, "🚀 {} 启动中 - {}", "Vellumor · 笺舟",
            "为长篇中文小说而生的本地写作台");
  platform::set_fatal_hook(platform::kill_supervised_groups);
  std::set_terminate([] {
    std::string message = "unexpected failure";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& error) {
        message = error.what();
      } catch (...) {
        // Not a standard exception: the generic message stands.
      }
    }
    platform::fatal(message);
  });
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto runtime_folder = platform::runtime_dir();
  if (auto* error = std::get_if<std::string>(&runtime_folder)) {
    std::fprintf(stderr, "error while running Vellumor: %s\n", error->c_str());
    return 1;
  }
  auto claim = platform::claim_single_instance(std::get<std::filesystem::path>(runtime_folder),
                                               vellumor::kAppIdentifier,
                                               second_start_request(argc, argv), kForwardWaitMs);
  if (claim.forwarded) return 0;
  if (!claim.primary) {
    std::fprintf(stderr, "error while running Vellumor: %s\n", claim.error.c_str());
    return 1;
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Vellumor: cannot open the display\n");
    return 1;
  }
  static AppRuntime runtime;
  static const assets::AssetLookup assets(assets::embedded_assets());
  auto* window = new MainWindow(runtime, assets);
  InstanceWatch watch{claim.primary.get(), window};
  g_unix_fd_add(claim.primary->listen_fd(), G_IO_IN, on_instance_request, &watch);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal_number, on_termination_signal, window);

  window->show();
  setup_application(runtime);
  gtk_main();

  {
    // Whatever is left of the backend's group goes with the program.
    std::lock_guard lock(runtime.state().manager_mu);
    runtime.state().manager.reset();
  }
  return runtime.exit_code();
}
