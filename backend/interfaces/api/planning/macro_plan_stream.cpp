/*
 * Plans a book's macro structure while the client watches, then reveals the finished tree node by
 * node. stream_macro_plan starts or joins a run, and while it works polls the book's progress
 * record for new model text and messages. Once the task has answered, the structure goes out as
 * paced node frames, followed by one "done" frame with the whole result. Each send can report that
 * the stream is over, and the function then stops without sending the rest.
 */
#include <chrono>

#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_plan_progress.h"
#include "application/planning/macro_structure.h"
#include "common/json/json_fields.h"
#include "domain/novel/novel.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "interfaces/api/planning/planning_stream_support.h"
#include "interfaces/api/planning/planning_streams.h"
#include "interfaces/api/planning/planning_task.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces {

namespace {

using namespace std::chrono_literals;
using planning_streams::Json;

// Waits after each node frame. A 3 x 3 x 3 plan takes 3 x 90 + 9 x 60 + 27 x 40 = 1890 ms to
// reveal, so longer pauses are felt quickly on large plans.
constexpr auto kPartPause = 90ms;
constexpr auto kVolumePause = 60ms;
constexpr auto kActPause = 40ms;
constexpr int kDefaultTargetChapters = 100;

// The book's own chapter target, 100 when it has none or cannot be read.
int target_chapters_of(const std::string& novel_id) {
  try {
    const auto novel = providers::get_novel_repository()->get_by_id(domain::NovelId(novel_id));
    // A stored target of zero counts as no target and falls through to the default, just as a
    // missing book does.
    if (novel && novel->target_chapters != 0) return novel->target_chapters;
  } catch (const std::exception&) {
    // An unreadable book plans to the default target, as one without a target does.
  }
  return kDefaultTargetChapters;
}

// Returns a reference in every case, so callers can keep it without copying a subtree. The empty
// array is static for that reason: a temporary would dangle. A missing key, a value that is no
// array and a node that is no object all read as "no children".
const Json& children(const Json& node, const char* key) {
  static const Json kNone = Json::array();
  if (!node.is_object()) return kNone;
  const auto it = node.find(key);
  return it != node.end() && it->is_array() ? *it : kNone;
}

// Walks the tree the way send_nodes does, so the announced total matches the frames that follow.
// Two parts with two volumes each and three acts per volume give 2 + 4 + 12 = 18.
std::size_t count_nodes(const Json& parts) {
  std::size_t total = parts.size();
  for (const auto& part : parts) {
    const Json& volumes = children(part, "volumes");
    total += volumes.size();
    for (const auto& volume : volumes) total += children(volume, "acts").size();
  }
  return total;
}

// Part, its volumes, each with its acts: depth first, paced for the reveal.
bool send_nodes(streaming::SseWriter& out, const Json& parts) {
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Json& part = parts[p];
    // The frame goes first and the pause after it. If either fails, the false travels up through
    // all the loops and nothing more is sent.
    if (!out.event("node", Json{{"type", "part"},
                                {"part_index", p},
                                {"title", json_fields::string_field(part, "title")},
                                {"description", json_fields::string_field(part, "description")}}) ||
        !out.pause(kPartPause)) {
      return false;
    }
    const Json& volumes = children(part, "volumes");
    for (std::size_t v = 0; v < volumes.size(); ++v) {
      const Json& volume = volumes[v];
      if (!out.event("node",
                     Json{{"type", "volume"},
                          {"part_index", p},
                          {"volume_index", v},
                          {"title", json_fields::string_field(volume, "title")},
                          {"description", json_fields::string_field(volume, "description")}}) ||
          !out.pause(kVolumePause)) {
        return false;
      }
      const Json& acts = children(volume, "acts");
      for (std::size_t a = 0; a < acts.size(); ++a) {
        const Json& act = acts[a];
        // The count act planning will make for this act, as the confirmed plan stores it.
        const Json estimated = application::act_chapter_count(act).value_or(0);
        // An act for which no chapter count can be worked out is shown with 0.
        if (!out.event("node", Json{{"type", "act"},
                                    {"part_index", p},
                                    {"volume_index", v},
                                    {"act_index", a},
                                    {"title", json_fields::string_field(act, "title")},
                                    {"description", json_fields::string_field(act, "description")},
                                    {"estimated_chapters", estimated},
                                    {"narrative_goal",
                                     json_fields::string_field(act, "narrative_goal")}}) ||
            !out.pause(kActPause)) {
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

void stream_macro_plan(streaming::SseWriter& out, const std::string& novel_id) {
  const int target_chapters = target_chapters_of(novel_id);
  if (!out.event("status",
                 Json{{"phase", "start"}, {"message", "正在初始化宏观规划…"}, {"percent", 0}}))
    return;
  PlanningRunSpec spec;
  // Must stay the same text as in start_macro_plan_job, as this is what identifies a running plan
  // of the book.
  spec.subject = "macro:" + novel_id;
  spec.lane = novel_id;
  spec.prepare = [novel_id] { application::initialize_macro_plan_task(novel_id); };
  // A dropped run never reaches its own end, so the record is closed here. "failed" is one of the
  // statuses that end MacroProgressWatch; without it a watcher would wait until its stream
  // expires.
  spec.dropped = [novel_id] {
    application::update_macro_progress(novel_id, "failed", std::nullopt, std::nullopt,
                                       application::PlanningCancelled().what());
  };
  // Passes no grid preference, only the target, whereas the background job passes the three grid
  // sizes from its request.
  spec.work = [novel_id, target_chapters](application::ContinuousPlanningService& service) {
    return service.generate_macro_plan(novel_id, target_chapters, std::nullopt);
  };
  // A plan of this book already running is followed, not started again.
  const std::unique_ptr<PlanningFollower> run = planning_streams::start_task(out, std::move(spec));
  if (!run) return;
  // A reference obtained from the follower, so run has to stay alive for as long as task is used.
  std::shared_future<Json>& task = run->answer();

  // How far the model's text has been sent. The polls and the final catch-up below share it, so no
  // piece is repeated.
  std::size_t sent = 0;
  std::string last_message;
  const bool followed =
      planning_streams::follow_task(out, task, planning_streams::kTaskPollInterval, [&] {
        // Until the run begins the record may still be an earlier run's.
        if (!run->started()) return true;
        const Json progress = application::get_macro_plan_progress(novel_id);
        // False from this callback ends the following, as when the text could not be sent.
        if (!planning_streams::send_new_tail(out, progress.value("llm_stream_text", std::string()),
                                             sent))
          return false;
        const std::string message = progress.value("message", std::string());
        // Only a changed message makes a new status frame. If the percentage moves under the same
        // message, the client sees it with the next message.
        if (message.empty() || message == last_message) return true;
        last_message = message;
        return out.event("status", Json{{"phase", "generating"},
                                        {"message", message},
                                        {"current", progress.value("current", Json(0))},
                                        {"total", progress.value("total", Json(0))},
                                        {"percent", progress.value("percent", Json(0))}});
      });
  if (!followed) {
    // The server is stopping (its stop cancels the plan) or the client left
    // (then the frame goes nowhere).
    planning_streams::send_cancelled(out);
    return;
  }
  // The run may have added text between the last poll and its end. This last read sends the
  // remainder before the tree begins.
  const Json last = application::get_macro_plan_progress(novel_id);
  if (!planning_streams::send_new_tail(out, last.value("llm_stream_text", std::string()), sent))
    return;

  const std::optional<Json> answer =
      planning_streams::task_answer(out, task, "macro plan stream " + novel_id);
  // Without an answer there is no tree to reveal, so neither node frames nor "done" follow.
  if (!answer) return;
  // Refers into answer without copying. A missing structure reads as an empty array, which gives
  // total_nodes 0, no node frames and a "done" with an empty list.
  const Json& structure = children(*answer, "structure");
  if (!out.event("status", Json{{"phase", "streaming"},
                                {"message", "正在呈现叙事骨架…"},
                                {"percent", 95},
                                {"total_nodes", count_nodes(structure)}}) ||
      !send_nodes(out, structure)) {
    return;
  }
  const auto quality = answer->find("quality_metrics");
  const auto seconds = answer->find("generation_time");
  // A missing value and a null one are treated alike: the client gets {} for the metrics and 0 for
  // the time, and need not test for null.
  Json done{
      {"structure", structure},
      {"quality_metrics",
       quality != answer->end() && !quality->is_null() ? *quality : Json::object()},
      {"generation_time", seconds != answer->end() && !seconds->is_null() ? *seconds : Json(0)}};
  // Added only when the answer has it, so a missing key means that there was no warning.
  if (const auto warning = answer->find("language_warning"); warning != answer->end())
    done["language_warning"] = *warning;
  out.event("done", done);
}

}  // namespace vellumor::interfaces
