/*
 * Drives one chapter from finding its number to the final snapshot, calling the virtual steps in a
 * fixed order over one shared context that each step reads and fills. After a step returns, its
 * outcome is appended to a local status map, and that map goes into whichever result ends the run.
 * Failures in finding, planning, context, generation, saving and finalizing end the run, while
 * those in validation, voice, after-chapter work and tension are logged and passed over. Stop
 * checks sit between steps, so a stop takes effect at the next check.
 */
#include "engine/pipeline/base_story_pipeline.h"

#include <cmath>
#include <exception>
#include <utility>

#include "common/text/chinese_share.h"
#include "engine/pipeline/pipeline_log.h"
#include "engine/pipeline/writing_progress.h"

// The frame of a chapter run: step order, the status map, the three progress
// pushes the frame makes itself, the step log and the result.
namespace vellumor::engine::pipeline {
namespace {

// `otherwise` is the caller's verdict on a failure: "failed" where the run ends on it, "warning"
// where the run goes on.
std::string outcome(const StepResult& result, const char* otherwise) {
  return result.passed ? "ok" : otherwise;
}

}  // namespace

void BaseStoryPipeline::log_step(const std::string& step, const std::string& message) {
  step_log_.push_back({step, message});
  VLOG_DEBUG(pipeline_logger(), "[Pipeline] {}: {}", step, message);
}

// Copies the figures as they stand in the context at the time of the call, so a run that ends
// early reports whatever its finished steps had set.
PipelineResult BaseStoryPipeline::make_result(const PipelineContext& context, bool success,
                                              std::optional<std::string> error,
                                              StepStatusMap step_status) const {
  PipelineResult result;
  result.success = success;
  result.error = std::move(error);
  result.chapter_number = context.chapter_number;
  result.word_count = context.word_count;
  result.drift_alert = context.drift_alert;
  result.similarity_score = context.similarity_score;
  result.validation_score = context.validation_score;
  result.validation_passed = context.validation_passed;
  result.narrative_sync_ok = context.narrative_sync_ok;
  result.content = context.chapter_content;
  // The fraction is cut, not rounded: 67.9 is reported as 67. A chapter without a score gets 0, so
  // 0 alone does not tell an unscored chapter from a scored one.
  result.tension =
      context.tension_composite ? static_cast<int>(std::trunc(*context.tension_composite)) : 0;
  // Anything but a JSON object, null included, becomes an empty object, so readers can look up
  // keys without checking the type.
  result.audit_snapshot = context.audit_snapshot.is_object() ? context.audit_snapshot
                                                             : nlohmann::ordered_json::object();
  result.step_status = std::move(step_status);
  return result;
}

PipelineResult BaseStoryPipeline::run_chapter(PipelineContext& context) {
  // Clears the entries of the previous run, as the log belongs to the instance and not to the
  // context.
  step_log_.clear();
  StepStatusMap status;
  // Captures `status` by reference and copies it when called, so a step's entry must be appended
  // before this runs or the result will lack it.
  const auto failed = [&](const StepResult& result) {
    return make_result(context, false, result.message, status);
  };
  const auto warn = [&](const StepResult& result, const char* lead) {
    if (!result.passed)
      VLOG_WARN(pipeline_logger(), "[{}] {}{}", context.novel_id, lead, result.message);
  };
  const auto chapter_fields = [&] {
    return nlohmann::ordered_json{{"current_chapter_number", context.chapter_number}};
  };
  // `status` is declared outside this block so that the handlers below can still return the
  // entries recorded before a throw.
  try {
    const StepResult found = step_find_next_chapter(context);
    status.emplace_back("find_next_chapter",
                        found.passed ? "ok" : (found.skip ? "skipped" : "failed"));
    // A step that neither passed nor asked to skip ends the run. A skip goes on with the chapter
    // number already in the context, but without the "chapter_found" push.
    if (!found.passed && !found.skip) return failed(found);
    if (found.passed) {
      auto fields = chapter_fields();
      fields["chapter_target_words"] = context.target_word_count;
      writing_progress(context, "chapter_found",
                       "章节定位 · 第 " + std::to_string(context.chapter_number) + " 章", 1,
                       std::move(fields));
    }

    // `step`: the step that does not run.
    const auto stopped = [&](const char* step) {
      // Asks afresh at each call, and on a stop records the step that will not run as "stopped".
      // The caller must return at once, or that step would get a second entry.
      if (!stop_requested(context)) return false;
      VLOG_INFO(pipeline_logger(), "[{}] 用户已停止自动驾驶，第 {} 章在 {} 之前结束",
                context.novel_id, context.chapter_number, step);
      status.emplace_back(step, "stopped");
      return true;
    };
    const auto stopped_result = [&] {
      return make_result(context, false, std::string(kPipelineStoppedError), status);
    };

    // Governance never stops or delays a chapter: its result is not read.
    step_prepare_governance(context);

    if (stopped("prepare_chapter_plan")) return stopped_result();
    const StepResult plan = step_prepare_chapter_plan(context);
    status.emplace_back("prepare_chapter_plan", outcome(plan, "failed"));
    if (!plan.passed) return failed(plan);
    {
      auto fields = chapter_fields();
      fields["total_beats"] = 0;
      fields["current_beat_index"] = 0;
      fields["chapter_target_words"] = context.target_word_count;
      const auto mode = context.metadata.find("chapter_plan_mode");
      // A missing or null mode is sent as an empty string, so the field is present in every push
      // of this stage.
      fields["chapter_plan_mode"] = mode != context.metadata.end() && !mode->is_null() ? *mode : "";
      writing_progress(context, "chapter_plan_ready", "章节执行剧本准备完成", 2, std::move(fields));
    }

    const StepResult built = step_build_context(context);
    status.emplace_back("build_context", outcome(built, "failed"));
    if (!built.passed) return failed(built);
    {
      auto fields = chapter_fields();
      fields["context_tokens"] = context.context_tokens;
      fields["chapter_target_words"] = context.target_word_count;
      writing_progress(context, "context_assembly", "组装上下文", 3, std::move(fields));
    }

    // Context building has no check of its own before it, so a stop raised during planning or
    // context building is seen here, before the model call.
    if (stopped("generate")) return stopped_result();
    const StepResult generated = step_generate(context);
    status.emplace_back("generate", outcome(generated, "failed"));
    if (!generated.passed) return failed(generated);

    const StepResult validated = step_validate_content(context);
    // A failed check leaves only a "warning" entry and a log line; the text still goes on to be
    // saved.
    status.emplace_back("validate_content", outcome(validated, "warning"));
    warn(validated, "内容验证未通过: ");

    // A stream cut by the stop leaves a part of a chapter: it is not stored.
    if (stopped("save_chapter")) return stopped_result();
    const StepResult saved = step_save_chapter(context);
    status.emplace_back("save_chapter", outcome(saved, "failed"));
    if (!saved.passed) return failed(saved);

    // The chapter was stored before the stop; the model calls after it are
    // left to the audit of a later run.
    if (stopped("validate_voice")) return make_result(context, true, std::nullopt, status);
    // A chapter mostly not in Chinese is no chapter of this book: the audit
    // sends it back to be written again, so the model calls that would read
    // it (voice, aftermath, tension) are not made, nor their findings stored.
    if (text::mostly_not_chinese(context.chapter_content)) {
      VLOG_WARN(pipeline_logger(), "[{}] 第 {} 章正文大部分不是中文，交审计退回", context.novel_id,
                context.chapter_number);
      // The run counts as a success because the chapter is stored. The status map ends with this
      // entry: the later steps, finalize included, get none.
      status.emplace_back("validate_voice", "skipped");
      return make_result(context, true, std::nullopt, status);
    }

    const StepResult voice = step_validate_voice(context);
    status.emplace_back("validate_voice", outcome(voice, "warning"));
    warn(voice, "文风审计未通过: ");

    // Only a returned failure is tolerated here. An exception from this step skips tension and
    // finalize and turns the run into a failed one, although the chapter is already saved.
    const StepResult aftermath = step_run_post_commit(context);
    status.emplace_back("run_post_commit", outcome(aftermath, "warning"));
    warn(aftermath, "章后管线失败: ");

    const StepResult tension = step_score_tension(context);
    status.emplace_back("score_tension", outcome(tension, "warning"));
    warn(tension, "张力打分失败: ");

    const StepResult finalized = step_finalize(context);
    status.emplace_back("finalize", outcome(finalized, "failed"));
    // The result is a failure even though the chapter was saved above, so callers cannot take
    // `success == false` to mean that nothing was written.
    if (!finalized.passed) return failed(finalized);

    return make_result(context, true, std::nullopt, status);
  } catch (const std::exception& error) {
    // The step that threw has no entry of its own; the last entry in `status` belongs to a step
    // before it.
    VLOG_ERROR(pipeline_logger(), "[{}] 管线异常: {}", context.novel_id, error.what());
    return make_result(context, false, std::string(error.what()), status);
  } catch (...) {
    VLOG_ERROR(pipeline_logger(), "[{}] 管线异常: {}", context.novel_id, "unknown error");
    return make_result(context, false, std::string("unknown error"), status);
  }
}

}  // namespace vellumor::engine::pipeline
