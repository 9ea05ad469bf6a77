/*
 * Diagnoses the tension of a chapter for an author who is stuck and returns a level, the missing
 * elements and suggestions. The schema trims the texts first, then the handler fills a request for
 * the tension analyzer and checks that body and address name the same novel. Failures of the model
 * get their own answer, and other exceptions become a general 500.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/model_failure_answer.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

auto& writer_block_routes_log() {
  static auto logger = logging::get_logger("interfaces.writer_block_routes");
  return logger;
}

// Trims text and returns any other value as it is, so a wrong type still reaches the schema's own
// type check and is refused there.
Json stripped(const Json& value) {
  return value.is_string() ? Json(text::strip(value.get<std::string>())) : value;
}

// Texts trimmed; a blank stuck reason counts as none.
const Schema& slingshot_request() {
  static const Schema kSchema = object(
      "TensionSlingshotRequest",
      {{"novel_id", string().before(stripped).min_length(1)},
       {"chapter_number", integer().ge(1)},
       {"stuck_reason", string().optional().before([](const Json& value) {
          // Turns blank text into null: "  " is trimmed to "", which becomes null, while " slow "
          // becomes "slow". A null or a number passes through unchanged.
          const Json trimmed = stripped(value);
          return trimmed.is_string() && trimmed.get<std::string>().empty() ? Json() : trimmed;
        })}});
  return kSchema;
}

// The body names another book than the address: one of the two is stale.
constexpr const char* kOtherBookInBody =
    "请求地址与请求内容指的不是同一本书，未做分析；请刷新页面后重试。";

}  // namespace

http::RouteGroup build_writer_block_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");

  group
      .post("/{novel_id}/writer-block/tension-slingshot",
            [](http::Request& request) {
              const Json& body = request.json();
              application::ports::TensionSlingshotRequest slingshot;
              slingshot.novel_id = body["novel_id"].get<std::string>();
              slingshot.chapter_number = body["chapter_number"].get<int>();
              // Absent and null both leave the field at its default, so the analyzer sees a reason
              // only if there is text in it.
              if (body.contains("stuck_reason") && body["stuck_reason"].is_string()) {
                slingshot.stuck_reason = body["stuck_reason"].get<std::string>();
              }
              // Compares the trimmed id from the body with the one in the path. It stands before
              // the try, so a mismatch stays a 400, is not logged as a failed analysis and does
              // not cost a call to the analyzer.
              if (slingshot.novel_id != request.path_text("novel_id")) {
                throw http::HttpError(400, kOtherBookInBody);
              }
              try {
                const application::ports::TensionDiagnosis diagnosis =
                    providers::get_tension_analyzer()->analyze_tension(slingshot);
                VLOG_INFO(writer_block_routes_log(),
                          "Analyzed tension for novel {}, chapter {}: level={}, missing={}",
                          slingshot.novel_id, slingshot.chapter_number, diagnosis.tension_level,
                          diagnosis.missing_elements.size());
                return http::Response::json(Json{{"diagnosis", diagnosis.diagnosis},
                                                 {"tension_level", diagnosis.tension_level},
                                                 {"missing_elements", diagnosis.missing_elements},
                                                 {"suggestions", diagnosis.suggestions}});
              } catch (const std::exception& error) {
                VLOG_ERROR(writer_block_routes_log(), "Error analyzing tension: {}", error.what());
                // A failed model call or an unreadable answer says so in Chinese (502, with its
                // code).
                if (auto failure = http::model_failure_http_error(error)) throw *failure;
                throw http::HttpError(
                    500, "张力诊断失败：后台处理出错，请稍后重试；如一再出现，请导出反馈日志。");
              }
            })
      .body(slingshot_request())
      .runs_long();

  return group;
}

}  // namespace vellumor::interfaces
