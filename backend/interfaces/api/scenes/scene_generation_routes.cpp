/*
 * Writes the prose of one scene on request. The handler finds the chapter's beat sheet, picks the
 * scene by index, has the context provider gather the earlier scenes and the bible, and hands all
 * of it to the generation service. Errors are sorted by kind into 404, 400, 409 and 500, and the
 * text goes straight back to the caller.
 */
#include "interfaces/api/scenes/scene_generation_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "application/scenes/scene_generation.h"
#include "common/text/code_points.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using namespace schema;
using Json = nlohmann::ordered_json;

http::Response generate_scene(http::Request& request) {
  const Json& body = request.json();
  const std::string chapter_id = body["chapter_id"].get<std::string>();
  const int chapter_number = body["chapter_number"].get<int>();
  const int scene_index = body["scene_index"].get<int>();
  const auto sheet = providers::get_beat_sheet_repository()->get_by_chapter_id(chapter_id);
  if (!sheet) {
    throw domain::EntityNotFoundError("Beat sheet", chapter_id,
                                      "章节“" + chapter_id + "”还没有节拍表，请先生成节拍表后再试");
  }
  // The index counts from 0: with 3 scenes, 2 is the last one accepted and 3 is answered with 400.
  // Negative values are left to the schema's ge(0), so that bound must stay for the indexing below
  // to hold.
  if (scene_index >= static_cast<int>(sheet->scenes.size())) {
    throw http::HttpError(400, fmt::format("Scene index {} out of range (total: {})", scene_index,
                                           sheet->scenes.size()));
  }
  // A reference into the local sheet, which lives until the handler returns.
  const auto& scene = sheet->scenes[static_cast<std::size_t>(scene_index)];
  try {
    const auto context =
        providers::get_scene_generation_context_provider()->build(chapter_id, scene_index);
    const std::string content = providers::get_scene_generation_service()->generate_scene(
        scene, chapter_number, context.previous_scenes, context.bible);
    // The word_count field is a length in code points, not words or bytes: "你好" counts as 2,
    // though it takes 6 bytes in UTF-8.
    return http::Response::json(Json{{"scene_title", scene.title},
                                     {"scene_index", scene_index},
                                     {"content", content},
                                     {"word_count", text::code_point_length(content)}});
  } catch (const application::scenes::MissingPreviousSceneContextError& error) {
    // Absent earlier scenes are a conflict with the chapter's present state, so they get 409. This
    // handler must precede the std::exception one, which would otherwise answer 500.
    throw http::HttpError(409, vellumor::text::error_text(error));
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("api.scenes");
    VLOG_ERROR(log, "Failed to generate scene: {}", vellumor::text::error_text(error));
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

}  // namespace

http::RouteGroup build_scene_generation_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/scenes");
  group.post("/generate", generate_scene)
      .body(object("GenerateSceneRequest", {{"chapter_id", string()},
                                            {"chapter_number", integer().ge(1)},
                                            {"scene_index", integer().ge(0)}}))
      .runs_long();
  return group;
}

}  // namespace vellumor::interfaces
