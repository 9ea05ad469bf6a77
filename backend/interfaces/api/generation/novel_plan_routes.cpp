// One-call AI actions of the generation group: plan the book's structure,
// review a chapter, suggest outlines of following chapters, write the first
// knowledge.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/bible/bible_service.h"
#include "application/knowledge/auto_knowledge_generator.h"
#include "application/novels/chapter_service.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "application/planning/continuous_planning_service.h"
#include "application/ports/autopilot_services.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/bible/bible.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/generation/chapter_generation_routes.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/model_failure_answer.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

// The review while the chapter analysis subsystem has installed none.
constexpr const char* kReviewUnavailable = "章节 AI 审阅服务尚未接入";
// Counted in code points. The ellipsis is added on top, so a shortened preview is 121 characters
// long.
constexpr std::size_t kPremisePreviewChars = 120;

auto novel_plan_routes_log() { return logging::get_logger("api.generation"); }

// There are two levels of defaults: the one on the object stands in for a body that is left out,
// the ones on the fields for single missing keys.
const Schema& plan_request() {
  static const Schema kSchema = object("PlanRequest",
                                       {
                                           {"mode", string().default_value("initial")},
                                           {"dry_run", boolean().default_value(false)},
                                       })
                                    .default_value(Json{{"mode", "initial"}, {"dry_run", false}});
  return kSchema;
}

// The upper bound of 20 also limits the work of one request, since extend_outline asks for one
// outline per chapter in turn.
const Schema& extend_outline_request() {
  static const Schema kSchema =
      object("ExtendOutlineRequest", {
                                         {"from_chapter", integer().gt(0)},
                                         {"count", integer().ge(1).le(20).default_value(5)},
                                     });
  return kSchema;
}

// Plans in two steps: the planning service first generates a macro plan, then turns that plan into
// stored structure nodes. The answer's node count and message come from the second step.
http::Response plan_novel(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  VLOG_INFO(novel_plan_routes_log(), "[PlanNovel] Starting plan for novel {}", novel_id);
  // Answers before the novel is looked up, so a dry run neither checks that the book exists nor
  // reaches the planner. It has the same keys as the real answer.
  if (request.json()["dry_run"].get<bool>()) {
    return http::Response::json(Json{{"success", true},
                                     {"message", "预演模式：跳过 LLM 调用"},
                                     {"bible_updated", false},
                                     {"outline_updated", false},
                                     {"chapters_planned", 0},
                                     {"structure_created", false},
                                     {"nodes_created", 0}});
  }
  try {
    VLOG_INFO(novel_plan_routes_log(), "[PlanNovel] Getting novel info");
    const auto novel = providers::manuscript().novels().get_novel(novel_id);
    // Thrown inside the try, so it relies on the rethrowing handlers below to leave unchanged.
    if (!novel) throw novel_not_found(novel_id);
    VLOG_INFO(novel_plan_routes_log(), "[PlanNovel] Novel found: {}", novel->title);
    VLOG_INFO(novel_plan_routes_log(),
              "[PlanNovel] Calling generate_macro_plan (AI autonomous planning)");
    const auto planning = providers::get_continuous_planning_service();
    const Json plan = planning->generate_macro_plan(novel_id, novel->target_chapters, std::nullopt);
    VLOG_INFO(novel_plan_routes_log(),
              "[PlanNovel] Macro plan generated, persisting (shared path with autopilot)");
    // Takes the same novel and chapter target as the generating call; the two must agree, or the
    // plan would be stored against another length than it was made for.
    const Json persisted =
        planning->apply_macro_plan_from_llm_result(plan, novel_id, novel->target_chapters,
                                                   /*allow_minimal_placeholder_on_empty=*/false);
    // A missing key gives the default, here 0. A key of the wrong type makes value throw, which
    // ends in the 500 below.
    const int nodes = persisted.value("created_nodes", 0);
    const bool placeholder = persisted.value("used_minimal_placeholder", false);
    VLOG_INFO(novel_plan_routes_log(),
              "Persisted macro structure: nodes={}, minimal_placeholder={}", nodes, placeholder);
    const std::string message = persisted.value("message", std::string());
    // The service's own message wins. Without one, 12 created nodes give "成功创建 12 个结构节点".
    return http::Response::json(
        Json{{"success", true},
             {"message",
              message.empty() ? "成功创建 " + std::to_string(nodes) + " 个结构节点" : message},
             {"bible_updated", false},
             {"outline_updated", false},
             {"chapters_planned", 0},
             {"structure_created", true},
             {"nodes_created", nodes}});
  } catch (const http::HttpError&) {
    // The error already carries its status and detail. This handler and the next must stand before
    // the one for std::exception, because C++ takes the first handler that matches and that one
    // would answer 500.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(novel_plan_routes_log(), "Plan failed: {}", vellumor::text::error_text(error));
    // Failures recognised as the model's keep their own answer; only the rest become the general
    // 500.
    if (auto failure = http::model_failure_http_error(error)) throw *failure;
    throw http::HttpError(500,
                          "全书规划失败（" + vellumor::text::error_text(error) + "），请稍后重试");
  }
}

// Checks run from cheap to costly: the chapter exists, it has text, a reviewer is installed, and
// only then is the review started. The author therefore hears about a blank chapter even while no
// reviewer is there.
http::Response review_chapter(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = static_cast<int>(request.path_int("chapter_number"));
  const auto chapter =
      providers::manuscript().chapters().get_chapter_by_novel_and_number(novel_id, number);
  if (!chapter) {
    // For novel "n1" and chapter 3 the missing entity is reported as "n1/chapter-3".
    throw domain::EntityNotFoundError("Chapter", fmt::format("{}/chapter-{}", novel_id, number));
  }
  // Text made only of whitespace counts as nothing to review, so no model call is spent on it.
  if (text::is_blank(chapter->content))
    throw http::HttpError(400, domain::nothing_to_review_message(number));
  const auto reviewer = providers::get_chapter_ai_review_service();
  // Not installed yet is a state the author waits out, not a fault (as the
  // chapter's own AI review answers it).
  if (!reviewer) throw http::HttpError(503, kReviewUnavailable);
  // Declared outside the try so that the handlers cover the review call alone and the answer is
  // built after it.
  application::ChapterAIReviewResult result;
  try {
    result =
        reviewer->review(number, chapter->title, chapter->content, "", chapter->generation_hint);
  } catch (const application::ChapterAIReviewContractError& error) {
    // The contract's refusal is already the author's text.
    throw http::model_failure_answer(application::unusable_model_answer().code,
                                     vellumor::text::error_text(error));
  } catch (const std::exception& error) {
    if (auto failure = http::model_failure_http_error(error)) throw *failure;
    throw http::HttpError(500,
                          "审阅大纲失败（" + vellumor::text::error_text(error) + "），请稍后重试");
  }
  return http::Response::json(Json{
      {"chapter_number", number}, {"suggestions", result.suggestions}, {"score", result.score}});
}

// Collects one suggested outline per chapter and returns them in chapter order. The handler itself
// does not store them, and chapters_added is simply the length of the list.
http::Response extend_outline(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int from_chapter = request.json()["from_chapter"].get<int>();
  const int count = request.json()["count"].get<int>();
  try {
    // Fetched once for the whole loop; it may be null, which the loop handles for each chapter.
    const auto workflow = providers::get_auto_workflow();
    std::vector<std::string> outlines;
    for (int offset = 0; offset < count; ++offset) {
      // With from_chapter 8 and count 3 the loop covers chapters 8, 9 and 10.
      const int chapter = from_chapter + offset;
      try {
        // Without the workflow every chapter gets the seed outline the
        // workflow itself falls back to when the model has nothing.
        outlines.push_back(workflow ? workflow->suggest_outline(novel_id, chapter)
                                    : application::ports::seed_chapter_outline(chapter));
      } catch (const std::exception& error) {
        VLOG_WARN(novel_plan_routes_log(), "Failed to generate outline for chapter {}: {}", chapter,
                  vellumor::text::error_text(error));
        // Stopping rather than skipping keeps the list free of gaps: entry i belongs to chapter
        // from_chapter + i. If chapters 8 to 12 are asked for and 10 fails, the author gets the
        // outlines of 8 and 9.
        break;
      }
    }
    // A failure at the very first chapter is still a normal answer, with success false and an
    // empty list. Callers must read the flag and not only the status.
    return http::Response::json(Json{{"success", !outlines.empty()},
                                     {"chapters_added", outlines.size()},
                                     {"outlines", outlines}});
  } catch (const std::exception& error) {
    // The loop handles its own exceptions, so this covers what happens around it, such as a
    // failure to obtain the workflow.
    throw http::HttpError(
        500, "续写大纲失败（" + vellumor::text::error_text(error) + "），大纲没有改动，请稍后重试");
  }
}

// Best effort: a failure keeps what was built so far.
std::string bible_summary(const std::string& novel_id) {
  // Declared outside the try so that the return after the handler can still hand back the
  // sentences already appended.
  std::string summary;
  try {
    const auto bible = providers::get_bible_service()->load_bible(novel_id);
    // The characters decide whether there is a summary at all: without them the result is empty
    // even if the bible has locations or style notes.
    if (!bible || bible->characters().empty()) return summary;
    std::vector<std::string> names;
    // The caps of five characters, three locations and 80 characters of the first style note keep
    // the summary short however large the bible grows.
    for (std::size_t i = 0; i < bible->characters().size() && i < 5; ++i)
      names.push_back(bible->characters()[i].name);
    summary += "主要角色：" + text::join(names, "、") + "。";
    if (!bible->locations().empty()) {
      // The list is reused, and without clearing it the character names would appear among the
      // locations.
      names.clear();
      for (std::size_t i = 0; i < bible->locations().size() && i < 3; ++i)
        names.push_back(bible->locations()[i].name());
      summary += "重要地点：" + text::join(names, "、") + "。";
    }
    if (!bible->style_notes().empty()) {
      summary += "文风：" + text::head(bible->style_notes().front().content(), 80) + "。";
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(novel_plan_routes_log(), "bible summary for knowledge stopped novel={}: {}",
               novel_id, vellumor::text::error_text(error));
  }
  return summary;
}

// Generates and saves in one service call, then reports a count and a preview taken from the
// returned data.
http::Response generate_knowledge(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  try {
    const auto novel = providers::manuscript().novels().get_novel(novel_id);
    if (!novel) throw novel_not_found(novel_id);
    // bible_summary handles its own exceptions, so trouble with the bible gives a shorter or empty
    // summary and does not stop the generation.
    const Json data = providers::get_auto_knowledge_generator()->generate_and_save(
        novel_id, novel->title, bible_summary(novel_id), application::PremiseLockWrite::kReplace);
    // A missing or non-array "facts" counts as 0, because the data is already saved and an odd
    // shape should not turn the answer into an error.
    const std::size_t facts =
        data.contains("facts") && data["facts"].is_array() ? data["facts"].size() : 0;
    std::string premise = data.contains("premise_lock") && data["premise_lock"].is_string()
                              ? data["premise_lock"].get<std::string>()
                              : std::string();
    // Exactly 120 characters stay as they are; 121 become the first 120 plus "…". Only the answer
    // is shortened, since saving has already happened.
    if (text::code_point_length(premise) > kPremisePreviewChars)
      premise = text::head(premise, kPremisePreviewChars) + "…";
    return http::Response::json(Json{{"success", true},
                                     {"message", "Knowledge 生成成功：梗概锁定已写入，" +
                                                     std::to_string(facts) + " 条知识三元组"},
                                     {"facts_count", facts},
                                     {"premise_lock", premise}});
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(novel_plan_routes_log(), "generate_knowledge failed for {}: {}", novel_id,
               vellumor::text::error_text(error));
    // Same order as in plan_novel: a recognised model failure first, then the general 500.
    if (auto failure = http::model_failure_http_error(error)) throw *failure;
    throw http::HttpError(500,
                          std::string("Knowledge 生成失败：") + vellumor::text::error_text(error));
  }
}

}  // namespace

// All four routes are marked as long-running because each can wait on a model. chapter_number is
// declared an integer here, which review_chapter relies on when it reads it with path_int.
void add_novel_plan_routes(http::RouteGroup& group) {
  group.post("/{novel_id}/plan", plan_novel).body(plan_request()).runs_long();
  group.post("/{novel_id}/chapters/{chapter_number}/review", review_chapter)
      .path_param("chapter_number", integer())
      .runs_long();
  group.post("/{novel_id}/outline/extend", extend_outline)
      .body(extend_outline_request())
      .runs_long();
  group.post("/{novel_id}/knowledge/generate", generate_knowledge).runs_long();
}

}  // namespace vellumor::interfaces
