#include "interfaces/api/cast/cast_routes.h"

#include <nlohmann/json.hpp>

#include "application/cast/cast_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/file_storage.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"
#include "common/text/whole_message.h"

namespace vellumor::interfaces {

namespace {

using namespace schema;

constexpr const char* kNarrativeStateUnavailable =
    "叙事状态服务尚未启用：角色调度、人物叙事档案、角色投影与记忆校准暂不可用";

// The routes whose services belong to the narrative state subsystem.
http::Response narrative_state_unavailable(const http::Request& request) {
  VLOG_WARN(logging::get_logger("cast"), "Narrative state services unavailable: {} {}", request.method,
            request.path);
  throw http::HttpError(503, kNarrativeStateUnavailable);
}

std::shared_ptr<application::CastService> cast_service() { return providers::get_cast_service(); }

}  // namespace

http::RouteGroup build_cast_routes(const AppContext& /*context*/) {
  http::RouteGroup group;
  group.path_param("chapter_number", integer().ge(1));

  group.get("/novels/{novel_id}/cast", [](http::Request& request) {
    return http::Response::json(application::to_json(cast_service()->get_cast_graph(request.path_text("novel_id"))));
  });

  group
      .get("/novels/{novel_id}/cast/search",
           [](http::Request& request) {
             return http::Response::json(
                 cast_service()->search_cast(request.path_text("novel_id"), request.query_text("q").value_or("")));
           })
      .query("q", string());

  group.get("/novels/{novel_id}/cast/coverage", [](http::Request& request) {
    try {
      return http::Response::json(cast_service()->get_cast_coverage(request.path_text("novel_id")));
    } catch (const persistence::UnsafeStoragePathError& error) {
      throw http::HttpError(400, vellumor::text::error_text(error));
    }
  });

  group
      .post("/novels/{novel_id}/cast/schedule", narrative_state_unavailable)
      .body(object("CastScheduleRequest", {{"chapter_number", integer().ge(1)},
                                           {"outline", string().default_value("")},
                                           {"mode", string().default_value("suggest")}}));
  group.get("/novels/{novel_id}/characters/{character_id}/narrative-profile", narrative_state_unavailable);
  group.get("/novels/{novel_id}/entities/{entity_id}/memory", narrative_state_unavailable);
  group.get("/novels/{novel_id}/characters/{character_id}/projection", narrative_state_unavailable);
  group.get("/novels/{novel_id}/chapters/{chapter_number}/memory-candidates", narrative_state_unavailable);
  for (const char* action : {"confirm", "reject", "promote"}) {
    group.post(std::string("/novels/{novel_id}/memory-atoms/{atom_id}/") + action, narrative_state_unavailable);
  }
  return group;
}

}  // namespace vellumor::interfaces
