/*
 * Serves read-only views of a novel's narrative state, plus a surface catalog that belongs to no
 * novel. The two novel views first make sure the novel is known, then ask the read facade for a
 * finished model and return it as JSON. Unexpected failures are logged with their details, while
 * the client gets one fixed code.
 */
#include "interfaces/api/narrative_engine/narrative_engine_routes.h"

#include <nlohmann/json.hpp>

#include "application/narrative_engine/surface_catalog.h"
#include "application/ports/narrative_state_services.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/query/query_service.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

// Sent in place of the exception text, which goes to the log only.
constexpr const char* kReadFailed = "narrative_engine_read_failed";

auto narrative_engine_routes_log() {
  static auto instance = logging::get_logger("api.narrative_engine");
  return instance;
}

// Called outside the handlers' try blocks; inside, the not-found error could be caught as a
// std::exception and turned into a 500.
void require_known_novel(const std::string& novel_id) {
  if (!runtime::get_query_service()->get_novel_status(novel_id)) throw novel_not_found(novel_id);
}

http::Response story_evolution(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_known_novel(novel_id);
  try {
    return http::Response::json(
        providers::get_narrative_engine_read_facade()->get_story_evolution_read_model(novel_id));
  } catch (const std::exception& error) {
    VLOG_ERROR(narrative_engine_routes_log(),
               "narrative-engine story-evolution failed novel={} err={}", novel_id,
               vellumor::text::error_text(error));
    throw http::HttpError(500, kReadFailed);
  }
}

http::Response persona_voice(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string character_id = request.path_text("character_id");
  require_known_novel(novel_id);
  try {
    return http::Response::json(
        providers::get_narrative_engine_read_facade()->get_persona_voice_read_model(novel_id,
                                                                                    character_id));
  } catch (const application::ports::NarrativeReadRefusal& refusal) {
    // Refusals are expected outcomes, so they are not logged. The two known codes become not-found
    // errors and any other is passed on as a 400. What is thrown here leaves the function: the
    // std::exception handler below belongs to the same try and does not catch it.
    if (refusal.code() == "bible_not_found") throw domain::BibleNotFoundError(novel_id);
    if (refusal.code() == "character_not_found")
      throw domain::EntityNotFoundError("Character", character_id);
    throw http::HttpError(400, refusal.code());
  } catch (const std::exception& error) {
    VLOG_ERROR(narrative_engine_routes_log(),
               "narrative-engine persona-voice failed novel={} char={} err={}", novel_id,
               character_id, vellumor::text::error_text(error));
    throw http::HttpError(500, kReadFailed);
  }
}

http::Response surface_catalog(http::Request&) {
  return http::Response::json(application::narrative_engine::build_surface_catalog_payload());
}

}  // namespace

http::RouteGroup build_narrative_engine_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");
  // Registered with and without the final slash, so both spellings reach the same handler.
  group.get("/{novel_id}/narrative-engine/story-evolution", story_evolution);
  group.get("/{novel_id}/narrative-engine/story-evolution/", story_evolution);
  group.get("/{novel_id}/narrative-engine/persona-voice/{character_id}", persona_voice);
  return group;
}

// Kept in its own group because the path has no novel id and a different prefix.
http::RouteGroup build_narrative_engine_surface_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/narrative-engine");
  group.get("/surface-catalog", surface_catalog);
  return group;
}

}  // namespace vellumor::interfaces
