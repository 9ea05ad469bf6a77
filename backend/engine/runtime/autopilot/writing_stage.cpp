/*
 * Writes one chapter through a story pipeline and turns the pipeline's result into the novel's
 * next stage. The run gets a context filled from the novel, a sink that folds progress reports
 * into the shared record, and a stop check. Its outcome then leaves the stage alone, pauses for
 * review, moves on to the audit, returns to act planning or throws for the router to count. A step
 * runner at the end sends writing and audit to their functions and passes other steps to the
 * runner it wraps.
 */
#include "engine/runtime/autopilot/writing_stage.h"

#include <chrono>
#include <utility>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "domain/novel/novel.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_context.h"
#include "engine/pipeline/step_result.h"
#include "engine/pipelines/pipeline_registry.h"
#include "engine/runtime/autopilot/audit_stage.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/stage_failure.h"
#include "engine/runtime/autopilot/timed_call.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::autopilot {

namespace {

using Json = nlohmann::ordered_json;
using domain::NovelStage;

auto writing_stage_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The genre is trimmed and lower-cased into the registry key, so " Wuxia " and "wuxia" pick the
// same pipeline. Each run creates its own pipeline object.
pipeline::PipelineResult run_registry_pipeline(pipeline::PipelineContext& context) {
  const std::string key = text::to_lower(text::strip(context.genre));
  auto chapter_pipeline = pipelines::get_pipeline_registry().create_pipeline(key);
  return chapter_pipeline->run_chapter(context);
}

// The returned sink holds the host by reference and the id by copy, so it must not be called after
// the host is gone.
pipeline::WritingProgressSink writing_sink(DaemonHost& host, const std::string& novel_id) {
  return
      [&host, novel_id](const std::string& substep, const std::string& label, const Json& payload) {
        Json fields;
        try {
          fields = fold_writing_progress(host.shared_record(novel_id), substep, label, payload,
                                         now_seconds());
        } catch (const std::exception& error) {
          // Bookkeeping of the trail never stops a run.
          VLOG_DEBUG(writing_stage_log(), "[{}] 写作进度事件记录失败: {}", novel_id, error.what());
          // The plain report still goes out, so the current substep stays visible; it adds no
          // event and leaves the recorded trail as it is.
          fields = payload.is_object() ? payload : Json::object();
          if (fields.contains("story_pipeline_wave_index") &&
              !fields.contains("story_pipeline_wave_entered_at")) {
            fields["story_pipeline_wave_entered_at"] = now_seconds();
          }
          fields["writing_substep"] = substep;
          fields["writing_substep_label"] = label;
        }
        host.update_shared_state(novel_id, std::move(fields));
      };
}

}  // namespace

// Builds the fields to publish without changing the record; the caller stores them. Example: the
// record has wave 2 entered at 100. A report of wave 2 at 150 keeps 100, while a report of wave 3
// at 150 sets 150. A report without a wave index gets only the two substep fields added, and one
// that is not an object counts as empty.
Json fold_writing_progress(const Json& record, const std::string& substep, const std::string& label,
                           const Json& reported, double now) {
  Json fields = reported.is_object() ? reported : Json::object();
  const auto wave_at = fields.find("story_pipeline_wave_index");
  if (wave_at != fields.end() && !wave_at->is_null()) {
    // Copied because ordered_json keeps its members in a vector: adding a key below may reallocate
    // it and invalidate wave_at.
    const Json wave = *wave_at;
    const auto recorded = record.find("story_pipeline_wave_index");
    const bool same_wave = recorded != record.end() && *recorded == wave;
    // On a change of wave the entry time is now, even if the report brought its own; within the
    // same wave a reported time is kept.
    if (!same_wave) {
      fields["story_pipeline_wave_entered_at"] = now;
    } else if (!fields.contains("story_pipeline_wave_entered_at")) {
      const auto entered = record.find("story_pipeline_wave_entered_at");
      if (entered != record.end() && !entered->is_null())
        fields["story_pipeline_wave_entered_at"] = *entered;
    }
    const Json event{{"t", now},
                     {"wave", wave},
                     {"wave_id", fields.value("story_pipeline_wave_id", Json(nullptr))},
                     {"substep", substep},
                     {"label", label}};
    Json events = Json::array();
    // A chapter found in wave 1 marks a new chapter, so the trail starts empty instead of
    // continuing the previous chapter's events.
    const bool restart = substep == "chapter_found" && wave == Json(1);
    if (!restart) {
      const auto older = record.find("story_pipeline_events");
      if (older != record.end() && older->is_array()) events = *older;
    }
    // The newest event goes last and the excess is dropped from the front; the loop also shortens
    // a recorded list that was already over the limit.
    events.push_back(event);
    while (events.size() > kStoryPipelineEventLimit) events.erase(events.begin());
    fields["story_pipeline_events"] = std::move(events);
  }
  // Written last, so the sink's arguments win over keys of the same name in the report.
  fields["writing_substep"] = substep;
  fields["writing_substep_label"] = label;
  return fields;
}

// The order of the outcome checks matters. A stop comes first, so that an unfinished chapter the
// author interrupted is not counted as a failure; the finished-act message comes last before the
// throw, because it too arrives as an unsuccessful result. On a normal return the stage tells the
// router's next pass what to run.
void run_story_pipeline_writing(DaemonHost& host, domain::Novel& novel,
                                const ChapterPipelineRunner& runner) {
  auto log = writing_stage_log();
  const std::string novel_id = novel.novel_id.value();
  const int target_words = novel.target_words_per_chapter > 0
                               ? novel.target_words_per_chapter
                               : pipeline::BaseStoryPipeline::DEFAULT_TARGET_WORDS;
  const std::string genre = text::strip(novel.generation_prefs.locked_genre);
  const std::string genre_key = text::to_lower(genre);
  VLOG_INFO(log, "[{}] StoryPipeline 写作模式 genre={}", novel_id,
            genre_key.empty() ? "(default)" : genre_key);

  // The run's context shares the daemon's collaborators ("fresh runner per
  // run" keeps no state of its own beyond the context).
  std::unique_ptr<pipeline::PipelineContext> context = host.make_context(novel_id);
  context->target_word_count = target_words;
  context->phase = novel_phase(novel.current_stage);
  context->auto_approve_mode = novel.auto_approve_mode;
  context->genre = genre;
  context->era = "ancient";
  context->metadata["novel_title"] = novel.title;
  context->writing_progress_sink = writing_sink(host, novel_id);
  // The stored status as well as the flag: a stop whose signal was lost
  // still holds before the next model call or write.
  context->stop_requested = [&host, &novel] { return !host.is_still_running(novel); };

  pipeline::PipelineResult result;
  // The watcher accepts a call without a return value, so the result comes out through the
  // captured reference; the call runs on this thread and has ended before the result is read. An
  // exception from the pipeline passes through to the router.
  run_with_stop_watch(
      novel_id, [&] { result = runner ? runner(*context) : run_registry_pipeline(*context); });
  const std::string error = result.error.value_or("");

  // Stopped without a stored chapter: no stage change, no failure counted;
  // the book waits where it was for the author's next start.
  if (!result.success &&
      (error == pipeline::kPipelineStoppedError || !host.is_still_running(novel))) {
    VLOG_INFO(log, "[{}] 用户已停止自动驾驶，本章未写入，不计失败", novel_id);
    return;
  }
  if (!result.success && error == "awaiting_ai_review") {
    novel.current_stage = NovelStage::kPausedForReview;
    host.flush_novel(novel);
    VLOG_INFO(log, "[{}] StoryPipeline 等待 AI Invocation 审阅", novel_id);
    return;
  }
  // No stop is checked here: a chapter that was completed although a stop came in still counts and
  // moves on to the audit.
  if (result.success) {
    // The pipeline's own number wins; when it reports none (0 or less), the one left in the
    // context is used.
    const int chapter_number =
        result.chapter_number > 0 ? result.chapter_number : context->chapter_number;
    // The entry is keyed by novel and chapter, and a later run of the same chapter that brings a
    // snapshot replaces it. The hash ties it to the exact text it describes. An empty snapshot
    // stores nothing.
    if (result.audit_snapshot.is_object() && !result.audit_snapshot.empty()) {
      Json entry = result.audit_snapshot;
      entry["chapter_number"] = chapter_number;
      entry["tension_composite"] = result.tension;
      entry["content_sha256"] = ids::sha256_hex(result.content);
      entry["source"] = "story_pipeline";
      entry["reused"] = false;
      host.pending_story_pipeline_aftermath()[{novel_id, chapter_number}] = std::move(entry);
    }
    novel.current_auto_chapters += 1;
    novel.current_chapter_in_act += 1;
    novel.current_beat_index = 0;
    novel.beats_completed = false;
    // A tension of 0 leaves the novel's earlier value in place: with 60 stored and 0 reported, the
    // novel keeps 60 while the record below shows 0.
    if (result.tension != 0) novel.last_chapter_tension = result.tension;
    novel.current_stage = NovelStage::kAuditing;
    host.flush_novel(novel);
    // After the flush, whose refresh of the record carries the novel's own
    // tension: the record shows this chapter's, also when it is 0.
    host.update_shared_state(novel_id, Json{{"writing_substep", "pipeline_done"},
                                            {"writing_substep_label", "审计准备"},
                                            {"current_chapter_number", chapter_number},
                                            {"last_chapter_tension", result.tension},
                                            {"audit_aftermath_reused", false},
                                            {"audit_aftermath_rebuilt", false}});
    VLOG_INFO(log, "[{}] StoryPipeline 完成：第{}章 {}字 张力{}", novel_id, chapter_number,
              result.word_count, result.tension);
    return;
  }
  // This outcome is recognised by its wording alone, so the text must stay in step with what the
  // pipeline reports; otherwise a finished act would be counted as a failure.
  if (error.find("所有章节已写完") != std::string::npos) {
    VLOG_INFO(log, "[{}] StoryPipeline：当前幕章节已全部写完", novel_id);
    // The act advances only when the host confirms that it is fully written; otherwise the same
    // act is planned again. The position within the act restarts at 0 either way.
    if (host.current_act_fully_written(novel)) novel.current_act += 1;
    novel.current_chapter_in_act = 0;
    novel.current_stage = NovelStage::kActPlanning;
    host.update_shared_state(novel_id, Json{{"current_stage", "act_planning"},
                                            {"writing_substep", "act_planning"},
                                            {"writing_substep_label", "幕级规划"}});
    host.flush_novel(novel);
    return;
  }
  VLOG_ERROR(log, "[{}] StoryPipeline 写作失败: {}", novel_id, error.empty() ? "unknown" : error);
  // Counted by the router like every failed step: three in a row suspend
  // the book, and the stage stays "writing" for the retry.
  throw StageFailure(error.empty() ? "整章正文撰写失败，原因未知" : error);
}

namespace {

class WritingAndAuditStageSteps final : public AutopilotStageSteps {
 public:
  // A null `others` is replaced by the runner that throws for each step, so the forwarding in
  // run() has an object to call.
  WritingAndAuditStageSteps(std::unique_ptr<AutopilotStageSteps> others,
                            ChapterPipelineRunner runner)
      : others_(others ? std::move(others) : make_unavailable_stage_steps()),
        runner_(std::move(runner)) {}

  void run(StageStep step, DaemonHost& host, domain::Novel& novel) override {
    switch (step) {
      case StageStep::kStoryPipelineWriting:
        run_story_pipeline_writing(host, novel, runner_);
        return;
      case StageStep::kAudit:
        run_chapter_audit(host, novel);
        return;
      // Macro planning, act planning and beat writing end up here.
      default:
        others_->run(step, host, novel);
    }
  }

 private:
  std::unique_ptr<AutopilotStageSteps> others_;
  ChapterPipelineRunner runner_;
};

}  // namespace

// Takes ownership of `others`. An empty `runner` is allowed: the writing step then creates its
// pipeline from the registry by genre.
std::unique_ptr<AutopilotStageSteps> make_writing_and_audit_stage_steps(
    std::unique_ptr<AutopilotStageSteps> others, ChapterPipelineRunner runner) {
  return std::make_unique<WritingAndAuditStageSteps>(std::move(others), std::move(runner));
}

}  // namespace vellumor::engine::autopilot
