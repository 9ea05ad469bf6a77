/*
 * Starts a macro planning run in the background and leaves its outcome in the book's stored
 * records. start_macro_plan_job unpacks the request, fills a run spec and hands it over. When the
 * run executes, run_job asks the service for the plan and stores either the answer or an error
 * text. Failures up to the hand-over reach the caller as an HTTP error; later ones are visible
 * only in the records and on the console.
 */
#include "interfaces/api/planning/macro_plan_job.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "application/ai/model_failure.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_plan_progress.h"
#include "common/text/whole_message.h"
#include "interfaces/api/planning/planning_task.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

// The operator's console shows planning failures as they happen.
void print_failure(const std::string& error) {
  std::cout << "[ERROR] 生成宏观规划失败: " << error << std::endl;
}

// Gives a Json for success and failure alike, so a standard exception does not escape into the
// task.
Json run_job(application::ContinuousPlanningService& service, const std::string& novel_id,
             int target_chapters, const Json& preference) {
  try {
    Json answer = service.generate_macro_plan(novel_id, target_chapters, preference);
    // Storing happens inside the try, so a plan that was made but could not be saved is also
    // recorded as a failure.
    application::store_macro_plan_result(novel_id, answer);
    return answer;
  } catch (const std::exception& error) {
    print_failure(vellumor::text::error_text(error));
    // A failed model call is kept in the author's words; the raw text went to the console above.
    const auto failure = application::classify_model_failure(error);
    const std::string said = failure ? failure->message : vellumor::text::error_text(error);
    // The error is stored before the progress turns to "failed". A client that reacts to that
    // status can then already read the reason.
    application::store_macro_plan_error(novel_id, said);
    application::update_macro_progress(novel_id, "failed", std::nullopt, std::nullopt,
                                       "结构规划生成失败: " + said);
    return Json{{"success", false}, {"error", said}};
  }
}

}  // namespace

void start_macro_plan_job(const std::string& novel_id, const Json& request) {
  std::cout << "[DEBUG] 路由层: 收到请求 novel_id=" << novel_id << ", request=" << request.dump()
            << std::endl;
  try {
    // at() throws on a missing key, and the catch below turns that into the same 500 as a failed
    // start.
    const int target_chapters = request.at("target_chapters").get<int>();
    const Json& grid = request.at("structure");
    const Json preference{{"parts", grid.at("parts")},
                          {"volumes_per_part", grid.at("volumes_per_part")},
                          {"acts_per_volume", grid.at("acts_per_volume")}};
    PlanningRunSpec spec;
    // The same subject and lane that stream_macro_plan uses, so both ways of planning a book are
    // known under one key.
    spec.subject = "macro:" + novel_id;
    spec.lane = novel_id;
    // This and the work capture copies, since they may run after this function has returned.
    spec.prepare = [novel_id] { application::initialize_macro_plan_task(novel_id); };
    spec.work = [novel_id, target_chapters,
                 preference](application::ContinuousPlanningService& service) {
      return run_job(service, novel_id, target_chapters, preference);
    };
    // Its result is stored: it runs to its end, after a plan of the book
    // that is running now.
    start_stored_planning_run(std::move(spec));
  } catch (const std::exception& error) {
    print_failure(vellumor::text::error_text(error));
    throw http::HttpError(500,
                          std::string("生成宏观规划失败: ") + vellumor::text::error_text(error));
  }
}

}  // namespace vellumor::interfaces
