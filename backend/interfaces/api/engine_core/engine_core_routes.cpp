/*
 * Serves the rule-based quality check of a text and assembles the whole "/novels" engine group. A
 * check goes from the schema-validated body into a GuardrailRunRequest, through the runner taken
 * from the providers, and back as JSON shaped by guardrail_check_response. The checkpoint,
 * story-phase and psyche routes are added to the same group by their own functions, so the group
 * is complete only after all of those calls.
 */
#include "interfaces/api/engine_core/engine_core_routes.h"

#include <nlohmann/json.hpp>

#include "application/bible/bible_service.h"
#include "application/novels/novel_service.h"
#include "common/schema/schema.h"
#include "common/text/whole_message.h"
#include "engine/core/character/character_mask.h"
#include "engine/runtime/analysis/guardrail_run.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/chapters/guardrail_check_response.h"
#include "interfaces/api/engine_core/character_psyche_routes.h"
#include "interfaces/api/engine_core/engine_checkpoint_routes.h"
#include "interfaces/container/providers/kernel_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

auto engine_core_routes_log() {
  static auto instance = logging::get_logger("api.engine_core");
  return instance;
}

// Only "text" has no default, so a body must carry it. The other five fields are filled in when
// left out, which lets the handler read every field with at().
schema::Schema guardrail_check_request() {
  using namespace schema;
  return object("GuardrailCheckRequest",
                {{"text", string()},
                 {"character_names", list(string()).default_value(nlohmann::ordered_json::array())},
                 {"chapter_goal", string().default_value("")},
                 {"era", string().default_value("ancient")},
                 {"scene_type", string().default_value("auto")},
                 {"mode", string().default_value("advise")}});
}

http::Response guardrail_check(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  // Stays outside the try below, so that its 404 reaches the client as it is and does not become a
  // 500.
  require_engine_core_novel(novel_id);
  const auto& body = request.json();
  engine::analysis::GuardrailRunRequest run;
  run.novel_id = novel_id;
  run.text = body.at("text").get<std::string>();
  auto names = body.at("character_names").get<std::vector<std::string>>();
  // An empty list, which is also the default, leaves character_names as GuardrailRunRequest
  // initialises it.
  if (!names.empty()) run.character_names = std::move(names);
  run.chapter_goal = body.at("chapter_goal").get<std::string>();
  run.era = body.at("era").get<std::string>();
  run.scene_type = body.at("scene_type").get<std::string>();
  run.mode = body.at("mode").get<std::string>();
  try {
    // Taken inside the try, so a failure to build the runner answers 500 just as a failed run
    // does.
    const auto runner = providers::get_guardrail_run();
    return http::Response::json(
        guardrail_check_response(nlohmann::json(runner->run_guardrail_sync(run))));
  } catch (const std::exception& error) {
    VLOG_ERROR(engine_core_routes_log(), "质量检查失败: {}", vellumor::text::error_text(error));
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

}  // namespace

http::RouteGroup build_engine_core_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");
  add_engine_checkpoint_routes(group);
  group.post("/{novel_id}/guardrail/check", guardrail_check).body(guardrail_check_request());
  add_story_phase_routes(group);
  add_character_psyche_routes(group);
  return group;
}

}  // namespace vellumor::interfaces
