/*
 * Handles one POST that picks the characters for a chapter. The request schema checks the body and
 * fills defaults first, so the handler can read fields directly. The type of `novel_id` then
 * chooses the planner: a string goes to the narrative kernel, otherwise the cast in the body is
 * ranked by the built-in rule. Both paths produce the same ScheduleOutcome, whose JSON form is the
 * answer, and a failure in either is logged and answered as a 500 with the error's own text.
 */
#include "interfaces/api/character_scheduler/character_scheduler_routes.h"

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dtos/scene_director_dtos.h"
#include "application/character/cast_records.h"
#include "application/character/character_scheduler.h"
#include "application/ports/narrative_state_services.h"
#include "common/text/code_points.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using namespace schema;
using Json = nlohmann::ordered_json;
namespace character = application::character;

// The logger is made on the first call and kept in a function-local static, so it does not depend
// on the order in which globals are initialized.
auto& scheduler_routes_log() {
  static auto log = logging::get_logger("api.character_scheduler");
  return log;
}

const Schema& schedule_request_schema() {
  // scheduler_cast reads these nine fields without looking whether they are present. A field added
  // there must be required here or carry a default.
  static const Schema kCharacter =
      object("CharacterInput", {{"id", string()},
                                {"name", string()},
                                {"importance", string()},
                                {"activity_count", integer().default_value(0)},
                                {"last_appearance_chapter", integer().default_value(0)},
                                {"mental_state", string().default_value("NORMAL")},
                                {"mental_state_reason", string().default_value("")},
                                {"verbal_tic", string().default_value("")},
                                {"idle_behavior", string().default_value("")}});
  // A body without `max_characters` is planned with 7; 0 or 16 is refused before the handler runs.
  // `characters` has no default even though the kernel path does not read it.
  static const Schema kRequest =
      object("ScheduleRequest",
             {{"novel_id", string().optional()},
              {"outline", string().check(application::chapter_craft::validate_outline_not_empty)},
              {"characters", list(kCharacter)},
              {"max_characters", integer().ge(1).le(15).default_value(7)},
              {"current_chapter", integer().ge(1).default_value(1)},
              // Validated for callers that send it; the scheduling does not use it.
              {"max_tokens", integer().ge(500).le(15000).default_value(5000)},
              {"mentioned_names", list(string()).default_value(Json::array())}});
  return kRequest;
}

// Copies the validated list in its given order. Numbers are narrowed to int and nothing is
// filtered or merged here, so two items with the same id both reach the ranking.
std::vector<character::SchedulerCharacter> scheduler_cast(const Json& list) {
  std::vector<character::SchedulerCharacter> cast;
  cast.reserve(list.size());
  for (const auto& item : list) {
    character::SchedulerCharacter one;
    one.id = item["id"].get<std::string>();
    one.name = item["name"].get<std::string>();
    one.importance = item["importance"].get<std::string>();
    one.activity_count = item["activity_count"].get<int>();
    one.last_appearance_chapter = item["last_appearance_chapter"].get<int>();
    one.mental_state = item["mental_state"].get<std::string>();
    one.mental_state_reason = item["mental_state_reason"].get<std::string>();
    one.verbal_tic = item["verbal_tic"].get<std::string>();
    one.idle_behavior = item["idle_behavior"].get<std::string>();
    cast.push_back(std::move(one));
  }
  return cast;
}

// The kernel plans from the book, chapter and outline. The mentioned names are not passed to it;
// they join in afterwards, when the plan is converted to the outcome shape that the ranking path
// also returns.
character::ScheduleOutcome plan_with_kernel(const std::string& novel_id, int chapter_number,
                                            const std::string& outline, int max_characters,
                                            const std::vector<std::string>& mentioned) {
  auto kernel = providers::get_character_narrative_kernel();
  // Thrown inside the handler's try block, so a missing kernel reaches the client as a 500 with
  // this text.
  if (!kernel) throw std::runtime_error("角色叙事内核尚未接入");
  application::ports::CastPlanOptions options;
  options.max_characters = max_characters;
  const auto plan = kernel->plan_cast(novel_id, chapter_number, outline, options);
  return character::outcome_from_cast_plan(plan, outline, mentioned);
}

http::Response schedule_characters(http::Request& request) {
  const Json& body = request.json();
  const std::string outline = body["outline"].get<std::string>();
  const int max_characters = body["max_characters"].get<int>();
  const auto mentioned = body["mentioned_names"].get<std::vector<std::string>>();
  // The outline length is counted in code points, because a Chinese character takes three bytes in
  // UTF-8 and a byte count would read about three times too high.
  VLOG_INFO(scheduler_routes_log(), "角色调度请求: 大纲长度={}, 角色数={}, 最大={}",
            text::code_point_length(outline), body["characters"].size(), max_characters);
  try {
    character::ScheduleOutcome outcome;
    // The test is on the type, not the content: an empty string still selects the kernel path, and
    // the cast in the body is then left unread.
    if (body["novel_id"].is_string()) {
      outcome =
          plan_with_kernel(body["novel_id"].get<std::string>(), body["current_chapter"].get<int>(),
                           outline, max_characters, mentioned);
    } else {
      outcome = character::rank_characters(outline, scheduler_cast(body["characters"]),
                                           max_characters, mentioned);
    }
    VLOG_INFO(scheduler_routes_log(), "角色调度完成: 选中{}个, 拒绝{}个", outcome.selected.size(),
              outcome.rejected.size());
    return http::Response::json(outcome.to_json());
  } catch (const std::exception& error) {
    const std::string detail = text::error_text(error);
    VLOG_ERROR(scheduler_routes_log(), "角色调度失败: {}", detail);
    throw http::HttpError(500, detail);
  }
}

}  // namespace

http::RouteGroup build_character_scheduler_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/character-scheduler");
  group.post("/schedule", schedule_characters).body(schedule_request_schema());
  return group;
}

}  // namespace vellumor::interfaces
