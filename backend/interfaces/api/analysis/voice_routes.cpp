/*
 * Stores pairs of AI text and the author's revision, serves the style fingerprint of a novel,
 * scores a chapter for drift from it and reports past scores. Each route runs its work inside one
 * wrapper that passes deliberate HTTP and not-found errors through and turns other exceptions into
 * a 500 with a message specific to the route. The two POST routes check the novel before they read
 * the body, whose shape is described by schemas built once. The services and repositories are
 * fetched from their providers on each request.
 */
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "application/analysis/voice_drift_service.h"
#include "application/analysis/voice_metrics.h"
#include "application/ports/analysis_services.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "interfaces/api/analysis/analysis_route_support.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

auto& voice_routes_log() {
  static auto logger = logging::get_logger("interfaces.voice_routes");
  return logger;
}

// Texts are refused past the limit: a sample's edit distance grows with the
// product of both lengths, and a chapter scored for drift keeps to the same
// bound so both routes answer alike.
Schema sample_text() { return string().min_length(1).max_length(application::kMaxVoiceTextChars); }

// Both texts are required and limited alike. The scene type may be null as well as left out, which
// is why the handler reads it through optional_text instead of asking for a string directly.
const Schema& sample_request() {
  static const Schema kSchema =
      object("VoiceSampleRequest", {{"ai_original", sample_text()},
                                    {"author_refined", sample_text()},
                                    {"chapter_number", integer().ge(1)},
                                    {"scene_type", string().nullable().default_value("general")}});
  return kSchema;
}

// The point-of-view character may be left out; the handler then passes an empty optional to the
// service.
const Schema& drift_score_request() {
  static const Schema kSchema =
      object("DriftScoreRequest", {{"chapter_number", integer().ge(1)},
                                   {"content", sample_text()},
                                   {"pov_character_id", string().optional()}});
  return kSchema;
}

// The member's text, or nothing when it is absent or null.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  // A member of another type, such as a number, also gives nothing instead of an exception. An
  // empty string is still a value and is returned as one.
  const auto found = object.find(key);
  return found != object.end() && found->is_string()
             ? std::optional<std::string>(found->get<std::string>())
             : std::nullopt;
}

// Any failure but a deliberate HTTP answer is a 500 saying, in the author's words, what failed.
template <typename Work>
http::Response answer(const char* failure, Work work) {
  // The two specific handlers must stand before the one for std::exception, which would otherwise
  // turn their errors into a 500 if they derive from it. The plain throw passes on the original
  // exception object with its type and status.
  try {
    return work();
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    // The log gets the raw error text, while the client gets the route's failure phrase, the error
    // text in brackets and advice to retry.
    VLOG_ERROR(voice_routes_log(), "{}: {}", failure, error.what());
    throw http::HttpError(
        500, std::string(failure) + "（" + vellumor::text::error_text(error) + "），请稍后重试");
  }
}

}  // namespace

http::RouteGroup build_voice_routes(const AppContext& /*context*/) {
  http::RouteGroup group;

  // Saves one sample and answers 201 with its id. An unknown novel has to be caught by
  // require_novel before the append, so that no sample is written for it.
  group
      .post("/novels/{novel_id}/voice/samples",
            [](http::Request& request) {
              return answer("声线样本未能保存", [&] {
                const std::string novel_id = request.path_text("novel_id");
                analysis_routes::require_novel(novel_id);
                const Json& body = request.json();
                const std::string sample_id = providers::get_voice_sample_service()->append_sample(
                    novel_id, body["chapter_number"].get<int>(), optional_text(body, "scene_type"),
                    body["ai_original"].get<std::string>(),
                    body["author_refined"].get<std::string>());
                return http::Response::json(Json{{"sample_id", sample_id}}, 201);
              });
            })
      .body(sample_request());

  group
      .get("/novels/{novel_id}/voice/fingerprint",
           [](http::Request& request) {
             return answer("读取文风基准失败", [&] {
               const std::string novel_id = request.path_text("novel_id");
               // The optional character narrows the lookup. Without it, the repository is asked
               // with an empty optional.
               const auto pov = optional_text(request.query(), "pov_character_id");
               const auto row =
                   providers::get_voice_fingerprint_repository()->get_by_novel(novel_id, pov);
               Json out = Json::object();
               // A novel without a fingerprint is not an error here: the answer has the same keys
               // with zero values and the current time, so clients can read one shape in both
               // cases.
               if (!row) {
                 out = Json{{"adjective_density", 0.0},
                            {"avg_sentence_length", 0.0},
                            {"sentence_count", 0},
                            {"sample_count", 0},
                            {"last_updated", timestamps::iso_local_naive()}};
               } else {
                 for (const char* key : {"adjective_density", "avg_sentence_length",
                                         "sentence_count", "sample_count", "last_updated"}) {
                   // A key absent from the row becomes null, so it is still part of the answer.
                   // The dump and parse convert the repository's plain JSON value into the ordered
                   // type used here.
                   out[key] = row->contains(key) ? Json::parse((*row)[key].dump()) : Json();
                 }
               }
               // What the drift alarm waits for, so that it can say so: the
               // samples kept now (the fingerprint's count is that of its
               // last computation) and the number a fingerprint needs.
               out["samples_collected"] =
                   providers::get_voice_vault_repository()->get_sample_count(novel_id);
               out["samples_needed"] = application::VoiceDriftServiceImpl::kMinFingerprintSamples;
               return http::Response::json(out);
             });
           })
      .query("pov_character_id", string().optional());

  group
      .post("/novels/{novel_id}/voice/drift/score",
            [](http::Request& request) {
              return answer("本章文风评分失败", [&] {
                const std::string novel_id = request.path_text("novel_id");
                analysis_routes::require_novel(novel_id);
                const Json& body = request.json();
                // The service gets the chapter text from the request body, so the score belongs to
                // the text as sent. Three members of its result are passed on; anything else in it
                // stays on the server.
                const Json result = providers::get_voice_drift_service()->score_chapter(
                    novel_id, body["chapter_number"].get<int>(), body["content"].get<std::string>(),
                    optional_text(body, "pov_character_id"));
                return http::Response::json(Json{{"chapter_number", result["chapter_number"]},
                                                 {"similarity_score", result["similarity_score"]},
                                                 {"drift_alert", result["drift_alert"]}});
              });
            })
      .body(drift_score_request())
      .runs_long();

  group.get("/novels/{novel_id}/voice/drift", [](http::Request& request) {
    return answer("读取文风偏离记录失败", [&] {
      // Declared as ordered JSON and then copied member by member, which fixes the fields and
      // their order in the answer whatever else the report carries. The alert threshold and the
      // number of consecutive chapters go along with the scores, so a client can explain the alert
      // without constants of its own.
      const Json report =
          providers::get_voice_drift_service()->get_drift_report(request.path_text("novel_id"));
      Json scores = Json::array();
      for (const Json& row : report["scores"]) {
        scores.push_back({{"chapter_number", row["chapter_number"]},
                          {"similarity_score", row["similarity_score"]},
                          {"adjective_density", row["adjective_density"]},
                          {"avg_sentence_length", row["avg_sentence_length"]},
                          {"sentence_count", row["sentence_count"]},
                          {"computed_at", row["computed_at"]}});
      }
      return http::Response::json(Json{{"novel_id", report["novel_id"]},
                                       {"scores", std::move(scores)},
                                       {"drift_alert", report["drift_alert"]},
                                       {"alert_threshold", report["alert_threshold"]},
                                       {"alert_consecutive", report["alert_consecutive"]}});
    });
  });

  return group;
}

}  // namespace vellumor::interfaces
