#include "interfaces/app/application.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/storage_probe.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "interfaces/api/storage_full_answer.h"
#include "interfaces/app/route_registration.h"
#include "interfaces/http/cors.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/loopback_guard.h"
#include "interfaces/http/static_files.h"

namespace vellumor::interfaces {

namespace fs = std::filesystem;

namespace {

bool is_loopback_client(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

http::RouteGroup system_endpoints(const AppContext& context, bool has_ui,
                                  const fs::path& index_file) {
  http::RouteGroup group;
  auto request_shutdown = context.request_shutdown;
  group.post("/internal/shutdown", [request_shutdown](http::Request& request) {
    if (!is_loopback_client(request.remote_addr)) throw http::HttpError(403, "forbidden");
    if (request_shutdown) request_shutdown();
    nlohmann::ordered_json body = {{"ok", true}, {"message", "shutting down"}};
    return http::Response::json(body);
  });

  const std::string release = context.settings.release_version;
  group.get("/", [has_ui, index_file, release](http::Request&) {
    if (has_ui) return http::file_response(index_file, "text/html; charset=utf-8");
    nlohmann::ordered_json body = {{"message", "Vellumor API"}, {"release", release}};
    return http::Response::json(body);
  });

  const std::string build_id = context.settings.build_id;
  const double startup_time = context.startup_time;
  auto daemon_status = context.daemon_status;
  group.get("/health", [release, build_id, startup_time, daemon_status](http::Request&) {
    DaemonStatus daemon = daemon_status ? daemon_status() : DaemonStatus{};
    nlohmann::ordered_json body;
    // A full disk refuses every write while reads still work, a damaged file
    // fails both: the status says so, and the message is the one the routes
    // answer. Both are looked at here too, so the answer does not wait for
    // a route to meet the damage, or for a write to find room again.
    bool room_short = false;
    try {
      auto& database = persistence::get_database();
      persistence::probe_storage(database);
      room_short = persistence::storage_room_is_short(database.db_path());
    } catch (const std::exception& error) {
      VLOG_DEBUG(logging::get_logger("interfaces.main"), "health storage probe: {}",
                 vellumor::text::error_text(error));
    }
    const bool disk_full = persistence::storage_is_full() || room_short;
    const bool damaged = persistence::storage_is_damaged();
    body["status"] = disk_full || damaged || daemon.died() ? "degraded" : "healthy";
    body["version"] = release;
    body["build_id"] = build_id;
    body["uptime_seconds"] = text::round_half_even(timestamps::epoch_seconds() - startup_time, 2);
    body["daemon_process"] = {{"running", daemon.running},
                              {"pid", daemon.pid ? nlohmann::ordered_json(*daemon.pid) : nullptr}};
    if (daemon.died()) body["daemon_process"]["message"] = kWorkerEndedMessage;
    body["storage"] = {{"disk_full", disk_full}};
    if (damaged) {
      body["storage"]["damaged"] = true;
      body["storage"]["message"] = persistence::kStorageDamagedMessage;
    } else if (disk_full) {
      body["storage"]["message"] = persistence::kStorageFullMessage;
    }
    return http::Response::json(body);
  });
  return group;
}

}  // namespace

Application::Application(AppContext context) : context_(std::move(context)) {
  if (context_.services == nullptr)
    throw std::invalid_argument("Application needs the process's composed services");
  auto log = logging::get_logger("interfaces.main");
  const fs::path ui = context_.settings.frontend_dir;
  std::error_code missing;
  const fs::path index_file = ui / "index.html";
  const bool has_ui = fs::is_regular_file(index_file, missing);

  http::Router& router = http_app_.router();
  http::RouteGroup ui_files;
  // The UI build names each file under assets/ by its content, so a page
  // reloaded (or opened again by the desktop window) takes them from the
  // browser's cache, scripts already compiled, instead of asking again; the
  // page itself is never cached, so a new build is seen at once.
  if (fs::is_directory(ui / "assets", missing)) {
    http::add_static_files(ui_files, "/assets", ui / "assets",
                           "public, max-age=31536000, immutable");
  }
  if (fs::is_regular_file(ui / "favicon.svg", missing)) {
    const fs::path favicon = ui / "favicon.svg";
    ui_files.get("/favicon.svg", [favicon](http::Request&) {
      return http::file_response(favicon, "image/svg+xml");
    });
  }
  router.mount("", ui_files);

  // The envelope handlers are part of the pipeline itself (HttpApp::handle).
  VLOG_INFO(logging::get_logger("interfaces.errors"), "Unified error handlers registered");

  // Opening the handle runs the schema bootstrap and migrations now, before
  // the start-up sequence; a database that cannot be opened ends the start.
  persistence::get_database();
  register_api_routes(router, context_);
  router.mount("", system_endpoints(context_, has_ui, index_file));
  if (has_ui) {
    // Files at the top of the UI folder (icons, extra pages) are served as
    // themselves; every other path is a client-side route of the UI.
    router.set_fallback([ui, index_file](http::Request& request) {
      std::string_view name(request.path);
      if (!name.empty() && name.front() == '/') name.remove_prefix(1);
      std::error_code missing;
      if (!name.empty() && name.find('/') == std::string_view::npos) {
        if (auto file = http::checked_join(ui, name); file && fs::is_regular_file(*file, missing)) {
          return http::file_response(*file);
        }
      }
      return http::file_response(index_file, "text/html; charset=utf-8");
    });
  }

  // Redirects name only the path (never a host), so no redirect can point a
  // client at an address other than the one it used: nothing to rewrite.
  // Each request starts without a trace: pool threads would otherwise carry
  // the previous request's trace into the next one's model calls.
  // A write of any kind that meets a full disk says so, not only the
  // manuscript routes that answer it themselves.
  http_app_.wrap_routes(storage_full_answer());
  http_app_.use([](http::Request& request, const http::Next& next) {
    llm::TraceScope fresh_trace(nullptr);
    return next(request);
  });
  // Inside the CORS layer, so a refusal still tells the desktop page why.
  if (!context_.api_token.empty()) {
    // An address no route takes is the page's to answer ("页面不存在"), as
    // it is for an author who typed it into the browser without the token.
    http_app_.use(http::api_token_guard(
        context_.api_token,
        [&router](const http::Request& request) { return router.leaves_to_fallback(request); }));
  }
  const auto policy = http::CorsPolicy::for_service(context_.settings.cors_origins, context_.port);
  http_app_.use(http::cors_middleware(policy));
  http_app_.use(
      http::loopback_guard(context_.port, policy));  // outermost: refuses foreign hosts first
  VLOG_INFO(log, "HTTP application built: {} routes", router.route_count());
}

std::unique_ptr<Application> create_app(AppContext context) {
  return std::make_unique<Application>(std::move(context));
}

}  // namespace vellumor::interfaces
