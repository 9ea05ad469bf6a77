#include "interfaces/backend_server.h"

#include <csignal>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "interfaces/force_exit_watchdog.h"

namespace vellumor::interfaces {

namespace {

constexpr const char* kListenHost = "127.0.0.1";

nlohmann::ordered_json health_body(const StartState& state) {
  double uptime = timestamps::epoch_seconds() - state.startup_time;
  return {
      {"status", "healthy"},
      {"version", state.settings.release_version},
      {"build_id", state.settings.build_id},
      {"uptime_seconds", text::round_half_even(uptime, 2)},
      {"daemon_process", {{"running", false}, {"pid", nullptr}}},
  };
}

// Blocks the stop signals in every thread started after this call, so only
// the waiting thread below receives them.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void log_stopped(const StartState& state, std::string_view title) {
  auto log = logging::get_logger(logging::kAppLoggerName);
  logging::BannerFields fields = {{"Uptime", uptime_text(timestamps::epoch_seconds() - state.startup_time)}};
  VLOG_BANNER(log, title, fields, logging::BannerOptions{.with_logo = false});
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string uptime_text(double seconds) { return fmt::format("{:.2f}s ({:.2f}h)", seconds, seconds / 3600.0); }

int serve_backend(const StartState& state, int port) {
  auto log = logging::get_logger(logging::kAppLoggerName);
  sigset_t stop_signals = block_stop_signals();

  httplib::Server server;
  server.Get("/health", [&state](const httplib::Request&, httplib::Response& response) {
    response.set_content(health_body(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json");
  });

  // Loopback clients only: the desktop program asks the backend to stop here.
  server.Post("/internal/shutdown", [&server](const httplib::Request& request, httplib::Response& response) {
    const std::string& client = request.remote_addr;
    if (client != "127.0.0.1" && client != "::1" && client != "::ffff:127.0.0.1") {
      response.status = 403;
      response.set_content(R"({"detail":"forbidden"})", "application/json");
      return;
    }
    response.set_content(R"({"ok":true,"message":"shutting down"})", "application/json");
    // Answer first, then stop: the server stops from another thread.
    std::thread([&server] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      server.stop();
    }).detach();
  });

  // The built UI, when present at start: its assets, and index.html for "/"
  // and every client-side path.
  const std::filesystem::path ui = state.settings.frontend_dir;
  std::error_code missing;
  if (std::filesystem::is_regular_file(ui / "index.html", missing)) {
    if (std::filesystem::is_directory(ui / "assets", missing)) server.set_mount_point("/assets", (ui / "assets").string());
    auto index = std::make_shared<std::string>(read_text_file(ui / "index.html"));
    auto serve_index = [index](const httplib::Request&, httplib::Response& response) {
      response.set_content(*index, "text/html; charset=utf-8");
    };
    server.Get("/", serve_index);
    server.Get(R"(/(?!api/|stats/|assets/|_).*)", serve_index);
  } else {
    server.Get("/", [&state](const httplib::Request&, httplib::Response& response) {
      nlohmann::ordered_json body = {{"message", "Vellumor API"}, {"release", state.settings.release_version}};
      response.set_content(body.dump(), "application/json");
    });
  }

  std::thread signal_waiter([&server, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  });
  signal_waiter.detach();

  if (!server.bind_to_port(kListenHost, port)) {
    VLOG_ERROR(log, "无法监听 {}:{}（端口可能已被占用）", kListenHost, port);
    return 1;
  }
  VLOG_INFO(log, "HTTP 服务已启动: http://{}:{}", kListenHost, port);
  server.listen_after_bind();

  start_force_exit_watchdog();
  // A hang in static teardown after a normal return is cut off as well.
  std::atexit([] { start_force_exit_watchdog(); });
  log_stopped(state, "Vellumor service stopped");
  logging::flush_and_close_all();
  return 0;
}

}  // namespace vellumor::interfaces
