/*
 * Answers a GET for the state of one entity of a novel at a given chapter. The handler reads both
 * ids and the chapter, asks the narrative entity state service, and copies the members it gets
 * into one flat JSON object behind the entity id. A lookup that fails becomes a 500, while one
 * that finds nothing becomes an entity-not-found error.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

auto& narrative_state_routes_log() {
  static auto logger = logging::get_logger("interfaces.narrative_state_routes");
  return logger;
}

}  // namespace

http::RouteGroup build_narrative_state_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");

  group
      .get("/{novel_id}/entities/{entity_id}/state",
           [](http::Request& request) {
             const std::string novel_id = request.path_text("novel_id");
             const std::string entity_id = request.path_text("entity_id");
             const int chapter = static_cast<int>(*request.query_int("chapter"));
             std::optional<nlohmann::json> state;
             // The missing-service error is thrown inside this block on purpose: it takes the same
             // path as a failed read, so its text goes to the log and the client gets the general
             // 500 message.
             try {
               const auto service = providers::get_narrative_entity_state_service();
               if (!service)
                 throw std::runtime_error(
                     "人物状态回放服务未能启动，本次没有读取；请重启程序后重试");
               state = service->get_state(entity_id, chapter, novel_id);
             } catch (const std::exception& error) {
               VLOG_ERROR(narrative_state_routes_log(), "Error retrieving entity state: {}",
                          error.what());
               throw http::HttpError(
                   500, "未能读取该实体在本章的状态，请稍后重试；如果反复出现，请查看日志");
             }
             // Checked after the try block, so that the catch above cannot turn "not found" into a
             // 500.
             if (!state) {
               VLOG_WARN(narrative_state_routes_log(), "Entity not found: {}", entity_id);
               throw domain::EntityNotFoundError("Entity", entity_id);
             }
             // The entity id first; an attribute of the same name takes its place.
             Json answer = {{"entity_id", entity_id}};
             for (const auto& [key, value] : state->items()) answer[key] = value;
             return http::Response::json(answer);
           })
      .query("chapter", schema::integer().ge(1));

  return group;
}

}  // namespace vellumor::interfaces
