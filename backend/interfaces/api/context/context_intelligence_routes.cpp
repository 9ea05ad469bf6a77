/*
 * Connects two chapter-preparation services to HTTP: the scene director, which analyses an
 * outline, and the context builder, which assembles three layers of prompt context. Both handlers
 * read the validated body, get the service from its provider and turn the result into JSON. A
 * failure inside the service call is logged in detail, while the client gets a fixed message with
 * status 500.
 */
#include "interfaces/api/context/context_intelligence_routes.h"

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dtos/scene_director_dtos.h"
#include "application/ports/generation_services.h"
#include "common/text/code_points.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

// These texts are sent to the client in place of the caught error, whose own wording goes to the
// log.
constexpr char kAnalyzeFailed[] = "场景分析失败，请重试，或在「模型设置」中换用其他模型";
constexpr char kRetrieveFailed[] = "Failed to retrieve context";

auto& context_routes_log() {
  static auto log = logging::get_logger("api.context");
  return log;
}

http::Response analyze_scene(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const Json& body = request.json();
  const int chapter_number = body["chapter_number"].get<int>();
  const std::string outline = body["outline"].get<std::string>();
  VLOG_INFO(context_routes_log(), "场景导演分析: novel={} chapter={} 大纲 {} 字", novel_id,
            chapter_number, text::code_point_length(outline));
  try {
    auto director = providers::get_scene_director_service();
    // The null check sits inside the try block, so an unavailable service is logged with this
    // reason and answered like a failed analysis.
    if (!director) throw std::runtime_error("场景分析服务未能启动，本次没有分析；请重启程序后重试");
    return http::Response::json(director->analyze(chapter_number, outline).to_json());
  } catch (const std::exception& error) {
    VLOG_ERROR(context_routes_log(), "{}: {}", kAnalyzeFailed, text::error_text(error));
    throw http::HttpError(500, kAnalyzeFailed);
  }
}

// Reads only through the context builder, but the slot sources behind it may
// write a chapter's cast plan and character projections: an unknown book is
// refused before anything runs.
http::Response retrieve_context(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel_exists(novel_id);
  const Json& body = request.json();
  const int chapter_number = body["chapter_number"].get<int>();
  const std::string outline = body["outline"].get<std::string>();
  const int max_tokens = body["max_tokens"].get<int>();
  // Stays empty when the field is absent, null or not an object, so the builder can tell "no
  // analysis given" from an analysis that is an empty object.
  std::optional<Json> scene_director;
  if (const auto found = body.find("scene_director_result");
      found != body.end() && found->is_object()) {
    scene_director = *found;
  }
  VLOG_INFO(context_routes_log(), "上下文检索: novel={} chapter={} max_tokens={}", novel_id,
            chapter_number, max_tokens);
  // The try block starts after the check that the novel exists. Inside it, the refusal for an
  // unknown book would be caught as well and turned into a 500.
  try {
    auto builder = providers::get_context_builder();
    if (!builder)
      throw std::runtime_error("上下文检索服务未能启动，本次没有检索；请重启程序后重试");
    const auto context = builder->build_structured_context(novel_id, chapter_number, outline,
                                                           max_tokens, scene_director);
    // Texts and token counts come from the same build, so layer1 in `token_usage` measures the
    // layer1 content sent beside it.
    Json answer = Json::object();
    answer["layer1"] = {{"content", context.layer1_text}};
    answer["layer2"] = {{"content", context.layer2_text}};
    answer["layer3"] = {{"content", context.layer3_text}};
    // `limit` is the budget asked for: the desk's preview draws its bar over it.
    answer["token_usage"] = {{"layer1", context.layer1},
                             {"layer2", context.layer2},
                             {"layer3", context.layer3},
                             {"total", context.total},
                             {"limit", max_tokens}};
    return http::Response::json(answer);
  } catch (const std::exception& error) {
    VLOG_ERROR(context_routes_log(), "{}: {}", kRetrieveFailed, text::error_text(error));
    throw http::HttpError(500, kRetrieveFailed);
  }
}

}  // namespace

http::RouteGroup build_context_intelligence_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");
  // The analysis route is marked as long-running; context retrieval is registered without that
  // mark.
  group.post("/{novel_id}/scene-director/analyze", analyze_scene)
      .body(application::chapter_craft::scene_director_analyze_request_schema())
      .runs_long();
  group.post("/{novel_id}/context/retrieve", retrieve_context)
      .body(application::chapter_craft::context_retrieve_request_schema());
  return group;
}

}  // namespace vellumor::interfaces
