/*
 * Serves the two chapter-writing POST routes, whose answers are event streams. Each handler reads
 * a body already shaped by its schema, copies what it needs into plain values and makes the
 * remaining checks. Only then does it return an event stream whose producer calls
 * stream_generate_chapter or stream_hosted_write. That order matters: a refusal thrown before the
 * stream is returned can still be an HTTP status, while a later one can only be a frame. The
 * providers are asked for their service inside the producer, so a service that is not there is
 * reported as a frame too.
 */
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "application/ports/autopilot_services.h"
#include "common/text/code_points.h"
#include "common/text/plain_placeholders.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/generation/chapter_generation_routes.h"
#include "interfaces/api/generation/chapter_generation_stream.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

auto chapter_stream_routes_log() { return logging::get_logger("api.generation"); }

// The author's values are filled in by plain substitution: only named,
// scalar values of bounded size.
std::optional<std::string> check_prompt_variables(const Json& value) {
  // The field is optional, and null means there is nothing to substitute.
  if (value.is_null()) return std::nullopt;
  // The entry count is checked before the walk, so an oversized object is refused without looking
  // at its entries.
  if (value.size() > kMaxPromptVariables) {
    return "prompt_variables may hold at most " + std::to_string(kMaxPromptVariables) + " entries";
  }
  for (const auto& [name, entry] : value.items()) {
    if (!text::is_placeholder_name(name))
      return "prompt_variables name '" + name + "' is not a placeholder name";
    // Objects, arrays and null are refused: {"tone": null} is answered with "prompt_variables.tone
    // must be a text, number or boolean".
    if (!entry.is_string() && !entry.is_number() && !entry.is_boolean()) {
      return "prompt_variables." + name + " must be a text, number or boolean";
    }
    // Length counts code points, not bytes, so a Chinese character counts as one although UTF-8
    // stores it in three bytes. Numbers and booleans have no length limit.
    if (entry.is_string() &&
        text::code_point_length(entry.get<std::string>()) > kMaxPromptVariableChars) {
      return "prompt_variables." + name + " is longer than " +
             std::to_string(kMaxPromptVariableChars) + " characters";
    }
  }
  return std::nullopt;
}

const Schema& generate_chapter_request() {
  // Both schemas are function-local statics: built once on the first call and alive until the
  // program ends, so the returned reference stays valid. kTemplate comes first because kSchema
  // uses it for both template fields.
  static const Schema kTemplate =
      string().max_length(kMaxPromptTemplateChars).nullable().default_value(nullptr);
  static const Schema kSchema = object(
      "GenerateChapterRequest",
      {
          {"chapter_number", integer().gt(0)},
          {"outline", string().min_length(1)},
          {"scene_director_result", dict(any()).nullable().default_value(nullptr)},
          {"invocation_policy",
           literal({"DIRECT", "REVIEW_BEFORE_CALL", "REVIEW_AFTER_CALL", "FULL_INTERACTIVE",
                    "INTERACTIVE_WHEN_AVAILABLE", "AUTOPILOT_PAUSE"})
               .nullable()
               .default_value(nullptr)},
          {"regeneration_guidance", string().max_length(2000).nullable().default_value(nullptr)},
          {"allow_evolution_gate_bypass", boolean().default_value(false)},
          {"profile_id", string().nullable().default_value(nullptr)},
          {"script_prompt_template", kTemplate},
          {"prose_prompt_template", kTemplate},
          {"prompt_variables",
           dict(any()).nullable().default_value(nullptr).check(check_prompt_variables)},
      });
  return kSchema;
}

// The schema checks each chapter number by itself; that the range runs forwards is checked in
// hosted_write_stream.
const Schema& hosted_write_request() {
  static const Schema kSchema =
      object("HostedWriteStreamRequest", {
                                             {"from_chapter", integer().gt(0)},
                                             {"to_chapter", integer().gt(0)},
                                             {"auto_save", boolean().default_value(true)},
                                             {"auto_outline", boolean().default_value(true)},
                                         });
  return kSchema;
}

// An absent key and an explicit null both become nullopt, while "" stays a value. A value of
// another type would make get throw, so call this only for keys the schema declares as text.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

// Returns a copy, so the result does not depend on the request body. An empty object {} still
// counts as present.
std::optional<Json> optional_object(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  return *found;
}

application::ports::ChapterStreamRequest chapter_stream_request(const std::string& novel_id,
                                                                const Json& body) {
  // On a const JSON object, operator[] needs the key to exist. The direct reads therefore rest on
  // the schema, where chapter_number and outline have no default and allow_evolution_gate_bypass
  // defaults to false. Nullable fields go through the optional helpers instead.
  return application::ports::ChapterStreamRequest{
      .novel_id = novel_id,
      .chapter_number = body["chapter_number"].get<int>(),
      .outline = body["outline"].get<std::string>(),
      .scene_director_result = optional_object(body, "scene_director_result"),
      .regeneration_guidance = optional_text(body, "regeneration_guidance"),
      .allow_evolution_gate_bypass = body["allow_evolution_gate_bypass"].get<bool>(),
      .profile_id = optional_text(body, "profile_id"),
      .script_prompt_template = optional_text(body, "script_prompt_template"),
      .prose_prompt_template = optional_text(body, "prose_prompt_template"),
      .prompt_variables = optional_object(body, "prompt_variables"),
  };
}

http::Response generate_chapter_stream(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const Json& body = request.json();
  auto chapter = chapter_stream_request(novel_id, body);
  // A chapter of a book that does not exist would spend a model call and
  // record it for nothing: 404 before anything starts.
  require_novel_exists(novel_id);
  VLOG_INFO(chapter_stream_routes_log(), "API 请求: POST /{}/generate-chapter-stream (SSE)",
            novel_id);
  VLOG_INFO(chapter_stream_routes_log(), "  章节号: {}", chapter.chapter_number);
  VLOG_INFO(chapter_stream_routes_log(), "  大纲长度: {} 字符",
            text::code_point_length(chapter.outline));
  // Guidance may run to 2000 characters; the log gets the first 80.
  if (chapter.regeneration_guidance)
    VLOG_INFO(chapter_stream_routes_log(), "  重写指导: {}",
              text::head(*chapter.regeneration_guidance, 80));
  // The policy travels beside the request because ChapterStreamRequest has no field for it. It
  // decides whether stream_generate_chapter opens a reviewed session or streams the workflow's
  // events.
  const std::optional<std::string> policy = optional_text(body, "invocation_policy");
  // The producer owns its chapter and policy, so it needs nothing from the request or from this
  // function's locals.
  return streaming::event_stream([chapter = std::move(chapter), policy](streaming::SseWriter& out) {
    stream_generate_chapter(out, providers::get_auto_workflow(), chapter, policy,
                            invocation_layer_session_opener());
  });
}

http::Response hosted_write_stream(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const Json& body = request.json();
  const int from_chapter = body["from_chapter"].get<int>();
  const int to_chapter = body["to_chapter"].get<int>();
  const bool auto_save = body["auto_save"].get<bool>();
  const bool auto_outline = body["auto_outline"].get<bool>();
  VLOG_INFO(chapter_stream_routes_log(), "API 请求: POST /{}/hosted-write-stream (SSE)", novel_id);
  VLOG_INFO(chapter_stream_routes_log(), "  章节范围: {}-{}", from_chapter, to_chapter);
  VLOG_INFO(chapter_stream_routes_log(), "  auto_save: {}, auto_outline: {}", auto_save,
            auto_outline);
  // Equal numbers are a range of one chapter: 5 to 5 passes, 5 to 4 is refused. This runs before
  // the novel lookup, so a reversed range gets its 400 whether or not the book exists.
  if (to_chapter < from_chapter) {
    VLOG_ERROR(chapter_stream_routes_log(), "API 错误: to_chapter < from_chapter");
    throw http::HttpError(400, "结束章节不能早于起始章节：请把结束章号改为不小于起始章号后重试");
  }
  require_novel_exists(novel_id);
  // Captures by value, since the locals end with this function.
  return streaming::event_stream([=](streaming::SseWriter& out) {
    stream_hosted_write(out, providers::get_hosted_write_service(), novel_id, from_chapter,
                        to_chapter, auto_save, auto_outline);
  });
}

}  // namespace

void add_chapter_stream_routes(http::RouteGroup& group) {
  // The schemas are attached here, and the handlers read their fields without checking them again.
  // A field added to a handler must be added to its schema as well.
  group.post("/{novel_id}/generate-chapter-stream", generate_chapter_stream)
      .body(generate_chapter_request());
  group.post("/{novel_id}/hosted-write-stream", hosted_write_stream).body(hosted_write_request());
}

}  // namespace vellumor::interfaces
