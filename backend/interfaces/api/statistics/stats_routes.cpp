/*
 * Serves read-only writing statistics: global, per book, per chapter and per day. One backend,
 * shared by all the handlers, holds the statistics service and the database adapter beneath it.
 * Each handler logs its route-local path, asks the service, turns an absent result into a
 * not-found error and wraps the data in the success envelope.
 */
#include "interfaces/api/statistics/stats_routes.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "application/statistics/sqlite_stats_repository_adapter.h"
#include "application/statistics/stats_service.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/http/envelopes.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

auto& stats_routes_log() {
  static auto logger = logging::get_logger("api.statistics");
  return logger;
}

// The adapter and the service, built once over the process's database when
// the route group is built. Shared by the handlers of one route group.
class StatsBackend {
 public:
  application::StatsService& service() {
    // Concurrent first calls build a single pair, and the others wait for it. If construction
    // throws, the flag stays unset and the next call tries again.
    std::call_once(once_, [this] {
      adapter_ =
          std::make_unique<application::SqliteStatsRepositoryAdapter>(persistence::get_database());
      // The service is given a reference to the adapter, so the adapter has to be built first and
      // outlive it.
      service_ = std::make_unique<application::StatsService>(*adapter_);
    });
    return *service_;
  }

 private:
  std::once_flag once_;
  // Members are destroyed in reverse order, so keeping the adapter declared ahead of the service
  // means the service goes first.
  std::unique_ptr<application::SqliteStatsRepositoryAdapter> adapter_;
  std::unique_ptr<application::StatsService> service_;
};

http::Response envelope(nlohmann::ordered_json data) {
  return http::Response::json(http::success_envelope(std::move(data)));
}

// The route-local path: "GET /book/n1".
void log_request(const http::Request& request) {
  constexpr std::string_view kMount = "/api/stats";
  std::string_view path = request.path;
  // With the mount cut off, "/api/stats/book/n1" is logged as "/book/n1"; a path without that
  // prefix is logged whole. The view points into the request and no text is copied.
  if (path.starts_with(kMount)) path.remove_prefix(kMount.size());
  VLOG_INFO(stats_routes_log(), "GET {}", path);
}

}  // namespace

http::RouteGroup build_stats_routes(const AppContext& /*context*/) {
  // Every handler holds the backend; it lives as long as the routes.
  auto backend = std::make_shared<StatsBackend>();
  // A failure to construct the adapter or service therefore surfaces while the routes are being
  // built, not at the first request.
  backend->service();  // the service exists before the routes that use it
  http::RouteGroup group;

  group.get("/global", [backend](http::Request& request) {
    log_request(request);
    return envelope(backend->service().get_global_stats().to_json());
  });

  group.get("/book/{slug}", [backend](http::Request& request) {
    log_request(request);
    const std::string slug = request.path_text("slug");
    auto stats = backend->service().get_book_stats(slug);
    if (!stats) throw novel_not_found(slug);
    return envelope(stats->to_json());
  });

  group
      .get("/book/{slug}/chapter/{chapter_id}",
           [backend](http::Request& request) {
             log_request(request);
             const std::string slug = request.path_text("slug");
             const std::int64_t chapter_id = request.path_int("chapter_id");
             auto stats = backend->service().get_chapter_stats(slug, chapter_id);
             if (!stats) {
               // A single answer covers both an unknown book and an unknown chapter, so the
               // message names the two together.
               throw domain::EntityNotFoundError(
                   "Chapter", fmt::format("{}/{}", slug, chapter_id),
                   fmt::format("书“{}”中没有章节“{}”，请刷新统计页后再试", slug, chapter_id));
             }
             return envelope(stats->to_json());
           })
      .path_param("chapter_id", schema::integer().gt(0));

  group
      .get("/book/{slug}/progress",
           [backend](http::Request& request) {
             log_request(request);
             const std::string slug = request.path_text("slug");
             auto& service = backend->service();
             // The book's statistics are fetched just to learn whether it exists, so an unknown
             // slug gets a not-found error and not a list of days.
             if (!service.get_book_stats(slug)) throw novel_not_found(slug);
             nlohmann::ordered_json days = nlohmann::ordered_json::array();
             // The query value is dereferenced unchecked because the schema below supplies 30 when
             // it is absent. Its upper bound of 365 also keeps the narrowing to int exact.
             for (const auto& day : service.get_writing_progress(
                      slug, static_cast<int>(*request.query_int("days")))) {
               days.push_back(day.to_json());
             }
             return envelope(std::move(days));
           })
      .query("days", schema::integer().ge(1).le(365).default_value(30));

  VLOG_INFO(stats_routes_log(), "{}", kStatsRouterCreated);
  return group;
}

}  // namespace vellumor::interfaces
