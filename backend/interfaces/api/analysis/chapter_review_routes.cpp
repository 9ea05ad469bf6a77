/*
 * Serves the consistency review of one chapter: the handler takes the novel id and chapter number
 * from the path, asks the review service for a result and answers it as JSON. Failures go through
 * a ladder in which a chapter that can't be reviewed is a 404, a failure recognised as the model's
 * gets its own answer, and the rest become a logged 500.
 */
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "application/audit/chapter_review_service.h"
#include "application/ports/analysis_services.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/model_failure_answer.h"

namespace vellumor::interfaces {

namespace {

auto& chapter_review_routes_log() {
  static auto logger = logging::get_logger("interfaces.chapter_review_routes");
  return logger;
}

}  // namespace

http::RouteGroup build_chapter_review_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/chapter-reviews");
  // The bounds are those of int, so the handler's static_cast from the wider path value can't
  // change it; 2147483648, for one, lies outside the range.
  group.path_param(
      "chapter_number",
      schema::integer().ge(std::numeric_limits<int>::min()).le(std::numeric_limits<int>::max()));

  group
      .post("/{novel_id}/chapters/{chapter_number}",
            [](http::Request& request) {
              const std::string novel_id = request.path_text("novel_id");
              const int number = static_cast<int>(request.path_int("chapter_number"));
              try {
                const auto result =
                    providers::get_chapter_review_service()->review_chapter(novel_id, number);
                return http::Response::json(application::audit::chapter_review_json(result));
              } catch (const application::ports::ChapterNotReviewable& error) {
                throw http::HttpError(404, vellumor::text::error_text(error));
              } catch (const std::exception& error) {
                VLOG_ERROR(chapter_review_routes_log(), "Chapter review failed novel={} ch={}: {}",
                           novel_id, number, error.what());
                // Tried before the general 500, which would otherwise hide a model failure behind
                // the generic text; an empty result means the error is not one of those.
                if (auto answer = http::model_failure_http_error(error)) throw *answer;
                throw http::HttpError(
                    500, "审阅本章失败（" + vellumor::text::error_text(error) + "），请稍后重试");
              }
            })
      .runs_long();

  return group;
}

}  // namespace vellumor::interfaces
