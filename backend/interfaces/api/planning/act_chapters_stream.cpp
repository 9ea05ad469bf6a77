/*
 * Streams the planning of one act's chapters as server-sent events. It checks the act and settles
 * the expected chapter count, then starts or joins a planning run and relays the model's text with
 * progress while the run works. Once the answer is in, it sends one event per chapter and a
 * closing "done". A failed send means the client is gone, and the function returns at once;
 * failures of the plan go out as error events.
 */
#include <chrono>

#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_plan_progress.h"
#include "common/text/whole_message.h"
#include "domain/structure/story_node_repository.h"
#include "interfaces/api/planning/planning_stream_support.h"
#include "interfaces/api/planning/planning_streams.h"
#include "interfaces/api/planning/planning_task.h"
#include "interfaces/container/providers/planning_providers.h"

namespace vellumor::interfaces {

namespace {

using namespace std::chrono_literals;
using planning_streams::Json;

constexpr auto kChapterPause = 45ms;

// Takes the first non-empty string among "message" and "error", in that order, else a fixed text,
// so the client always gets a reason.
std::string failure_text(const Json& answer) {
  for (const char* key : {"message", "error"}) {
    const auto it = answer.find(key);
    if (it != answer.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return "幕级规划失败";
}

}  // namespace

void stream_act_chapters(streaming::SseWriter& out, const std::string& act_id,
                         std::optional<int> chapter_count,
                         const std::optional<std::string>& named_book) {
  int expected = 0;
  std::string novel_id;
  try {
    const auto service = providers::get_continuous_planning_service();
    // An act of another book gets the same answer as a missing one, and this happens before any
    // run is started.
    if (named_book) {
      const auto act = service->story_node_repo().get_by_id(act_id);
      if (!act || act->novel_id != *named_book) {
        planning_streams::send_error(out, "幕节点不存在: " + act_id);
        return;
      }
    }
    expected = service->resolve_act_planning_chapter_count(act_id, chapter_count);
    if (const auto act = service->story_node_repo().get_by_id(act_id)) novel_id = act->novel_id;
  } catch (const std::exception& error) {
    planning_streams::send_error(out, vellumor::text::error_text(error));
    return;
  }
  // The first event goes out before the run is started, so a client already gone costs no
  // planning.
  if (!out.event("status", Json{{"phase", "start"},
                                {"message", "正在初始化本幕章节规划…"},
                                {"percent", 0},
                                {"expected_chapters", expected}})) {
    return;
  }

  PlanningRunSpec spec;
  // The subject is built from the act id alone, so two requests for one act share a run even if
  // their chapter counts differ.
  spec.subject = "act:" + act_id;
  spec.lane = novel_id;
  spec.work = [act_id, chapter_count](application::ContinuousPlanningService& service) {
    return service.plan_act_chapters(act_id, chapter_count);
  };
  // A plan of this act already running is followed, not started again.
  const std::unique_ptr<PlanningFollower> run = planning_streams::start_task(out, std::move(spec));
  if (!run) return;
  std::shared_future<Json>& task = run->answer();

  std::size_t sent = 0;
  int cycle = 0;
  const bool followed =
      planning_streams::follow_task(out, task, planning_streams::kTaskPollInterval, [&] {
        // Counts polls to move the progress figure, which measures no real progress: 8 + 3 *
        // (cycle % 10) gives 11 on the first poll, 35 on the ninth, 8 on the tenth, then repeats.
        ++cycle;
        // Until the run begins the act's text may still be an earlier run's.
        return (!run->started() ||
                planning_streams::send_new_tail(
                    out, application::get_act_chapters_llm_stream(act_id), sent)) &&
               out.event("status", Json{{"phase", "generating"},
                                        {"message", "正在生成本幕章节大纲（调用 AI）…"},
                                        {"expected_chapters", expected},
                                        {"percent", 8 + 3 * (cycle % 10)}});
      });
  // Text may arrive between the last poll and the end of the run, so the tail is sent once more;
  // `sent` carries the position already reached.
  if (!followed || !planning_streams::send_new_tail(
                       out, application::get_act_chapters_llm_stream(act_id), sent)) {
    return;
  }

  const std::optional<Json> answer =
      planning_streams::task_answer(out, task, "act chapter stream " + act_id);
  if (!answer) return;
  // An answer without "success" counts as failed.
  if (answer->value("success", false) != true) {
    planning_streams::send_error(out, failure_text(*answer));
    return;
  }

  const auto rows = answer->find("chapters");
  const Json chapters = rows != answer->end() && rows->is_array() ? *rows : Json::array();
  // The real count replaces the estimate when there are rows: with 5 expected and 7 planned it
  // says 7, with none planned it stays 5.
  if (!out.event("status",
                 Json{{"phase", "streaming"},
                      {"message", "正在呈现章节骨架…"},
                      {"percent", 94},
                      {"expected_chapters",
                       chapters.empty() ? expected : static_cast<int>(chapters.size())}})) {
    return;
  }
  for (std::size_t index = 0; index < chapters.size(); ++index) {
    Json frame{{"index", index}};
    if (chapters[index].is_object()) {
      // The chapter's keys are copied after "index" is set, so a chapter with its own "index"
      // overrides the position. A row that is not an object yields a frame with the index alone.
      for (const auto& [key, value] : chapters[index].items()) frame[key] = value;
    }
    if (!out.event("chapter", frame) || !out.pause(kChapterPause)) return;
  }
  const auto answered_id = answer->find("act_id");
  // Repeats the whole chapter list, and falls back to the requested id when the answer has no text
  // "act_id".
  Json done{{"success", true},
            {"act_id", answered_id != answer->end() && answered_id->is_string() ? *answered_id
                                                                                : Json(act_id)},
            {"chapters", chapters}};
  if (const auto warning = answer->find("language_warning"); warning != answer->end())
    done["language_warning"] = *warning;
  out.event("done", done);
}

}  // namespace vellumor::interfaces
