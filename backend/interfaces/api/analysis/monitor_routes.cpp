/*
 * Serves the read-only views of the monitor board: the tension curve, voice drift and foreshadow
 * statistics. The handlers gather rows from the database or the foreshadowing repository and leave
 * the figures to the application functions. Each runs its work inside `answer`, so the whole of
 * it, reading the path included, shares one way of failing.
 */
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/analysis/chapter_tension_rows.h"
#include "application/analysis/workbench_monitor.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "interfaces/api/analysis/analysis_route_support.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

auto& monitor_routes_log() {
  static auto logger = logging::get_logger("interfaces.monitor_routes");
  return logger;
}

// Logs the failure with its text and answers the route's fixed 500.
template <typename Work>
http::Response answer(const char* log_text, const char* failure, Work work) {
  try {
    return work();
  } catch (const http::HttpError&) {
    // Rethrown ahead of the general handler, so the 404 that require_novel throws in the
    // voice-drift view keeps its status instead of becoming the fixed 500.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(monitor_routes_log(), "{}{}", log_text, error.what());
    throw http::HttpError(500, failure);
  }
}

}  // namespace

http::RouteGroup build_monitor_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");

  group.get("/{novel_id}/monitor/tension-curve", [](http::Request& request) {
    return answer("Error fetching tension curve: ", "Failed to fetch tension curve", [&] {
      const std::string novel_id = request.path_text("novel_id");
      return http::Response::json(application::tension_curve(
          novel_id, application::chapter_tension_rows(providers::get_database(), novel_id)));
    });
  });

  group.get("/{novel_id}/monitor/voice-drift", [](http::Request& request) {
    return answer("Error fetching voice drift: ", "Failed to fetch voice drift data", [&] {
      analysis_routes::require_novel(request.path_text("novel_id"));
      // No per-character drift is computed anywhere yet: an existing novel
      // has an empty list, never invented figures.
      return http::Response::json(Json::array());
    });
  });

  group.get("/{novel_id}/monitor/foreshadow-stats", [](http::Request& request) {
    return answer(
        "Error fetching foreshadow stats: ", "Failed to fetch foreshadow statistics", [&] {
          const std::string novel_id = request.path_text("novel_id");
          const auto registry =
              providers::get_foreshadowing_repository()->get_by_novel_id(domain::NovelId(novel_id));
          std::vector<application::LedgerEntryRow> entries;
          int current_chapter = 0;
          // Without a registry the entries stay empty and the chapter stays 0, and the statistics
          // are still computed from them, so such a novel gets a normal answer and not an error.
          if (registry) {
            for (const auto& entry : registry->subtext_entries()) {
              // The second value is true for an entry that is no longer pending; a pending one
              // from chapter 3 is passed on as {3, false}.
              entries.push_back({entry.chapter(), !entry.is_pending()});
            }
            const auto highest =
                persistence::highest_chapter_number(providers::get_database(), novel_id);
            // A novel without a highest chapter keeps 0 as its current chapter, even when the
            // registry has entries.
            if (highest) current_chapter = static_cast<int>(*highest);
          }
          return http::Response::json(application::foreshadow_statistics(entries, current_chapter));
        });
  });

  return group;
}

}  // namespace vellumor::interfaces
