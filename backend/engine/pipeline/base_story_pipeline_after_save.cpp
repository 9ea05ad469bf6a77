/*
 * Stores a finished chapter and then lets optional services judge and index it, with every step
 * reading and writing the same PipelineContext. Only the save step returns a failed result; the
 * later ones log a service's exception and go on. Order matters: the voice step comes before
 * post-commit, which fills in a similarity score only where none is set, and post-commit comes
 * before tension, which asks the model only if no positive score has arrived. Finalize comes last
 * because it copies the collected results into the audit snapshot.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "application/ports/analysis_services.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/text/word_count.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/chapter/length_floor.h"
#include "engine/core/services/engine_services.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_drafts.h"
#include "engine/pipeline/pipeline_log.h"
#include "engine/pipeline/tension_answer.h"
#include "engine/pipeline/writing_progress.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_queue.h"

// Save, voice, post-commit, tension and finalize, with their hooks.
namespace vellumor::engine::pipeline {
namespace {

using Json = nlohmann::ordered_json;

// How long the save step waits for the writer thread.
constexpr std::chrono::milliseconds kSaveWaitTimeout{30000};
// The scoring request carries no more than this much from the start of the chapter, so a long
// chapter is scored on its opening alone.
constexpr std::size_t kTensionContentChars = 2000;

// A missing key and a value that is not a real boolean both read as false, so 1 or "true" does not
// count as success. On an answer that is no object, find gives end(), which reads as false too.
bool flag(const Json& answer, const char* key) {
  const auto found = answer.find(key);
  return found != answer.end() && found->is_boolean() && found->get<bool>();
}

// Keeps "no number given" apart from a genuine 0: a missing key, a null or a string gives nullopt,
// while an integer is widened to double.
std::optional<double> number(const Json& answer, const char* key) {
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// The author's earlier text of a chapter being rewritten goes to the chapter's
// drafts before the save replaces it. A failed backup stops the save: the
// earlier text must never be lost to an unattended rewrite.
void keep_existing_as_draft(const PipelineContext& context) {
  // With no earlier text, or with earlier text identical to the new one, the save loses nothing
  // and a draft would only be a duplicate.
  if (text::is_blank(context.existing_content) ||
      context.existing_content == context.chapter_content)
    return;
  // The exception is rethrown with its own prefix and caught in step_save_chapter before any
  // write, so the caller reads "章节保存失败: 原有正文备份失败: ..." and the row still holds the earlier text.
  try {
    keep_history_draft(context, context.existing_content, kRewriteDraftSource);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("原有正文备份失败: ") + vellumor::text::error_text(error));
  }
}

// A chapter far below its target is not stored as completed: it stays the
// autopilot's own draft in the chapter's row, which the next run takes up
// again; without the writer's queue the row's owner could not be recorded, so
// the text goes among the chapter's versions instead. The step fails, so the
// run counts as a failed one.
StepResult keep_short_chapter(PipelineContext& context) {
  // Counted from the text itself, so the warning, the stored row and the failure message all show
  // the same figure.
  const std::int64_t words = text::count_words(context.chapter_content);
  VLOG_WARN(pipeline_logger(), "[{}] 第 {} 章正文远低于目标字数 ({}/{})，保留为草稿，不标记完成",
            context.novel_id, context.chapter_number, words, context.target_word_count);
  persistence::PersistenceQueue& queue =
      context.persistence_queue ? *context.persistence_queue : persistence::get_persistence_queue();
  // Names the place the text ended up in, for the failure message; the branch without a queue
  // replaces it.
  const char* kept = "已保留为本章草稿";
  if (queue.get_queue()) {
    // The "draft" status and the autopilot_draft mark set this write apart from the "completed"
    // one in push_persistence_command. The mark records that the text belongs to the autopilot and
    // not to the author.
    const persistence::CommandResult written =
        queue.push_and_wait("upsert_chapter",
                            nlohmann::json{{"novel_id", context.novel_id},
                                           {"chapter_number", context.chapter_number},
                                           {"content", context.chapter_content},
                                           {"word_count", words},
                                           {"status", "draft"},
                                           {"autopilot_draft", true}},
                            kSaveWaitTimeout);
    // Throwing here leads to the catch in step_save_chapter, so a draft that was not written is
    // never reported as kept. The fallback wording covers a failure that came with an empty error.
    if (!written.ok)
      throw std::runtime_error(written.error.empty() ? "写入队列未完成" : written.error);
  } else {
    keep_history_draft(context, context.chapter_content, kUnfinishedDraftSource);
    kept = "已保留在本章的历史版本中";
  }
  // Both routes end here with a failed result, and neither sets chapter_saved or save_method.
  return StepResult::fail(domain::far_below_target_failure(context.chapter_number, words,
                                                           context.target_word_count, kept));
}

}  // namespace

// Tries the routes in a fixed order: back up the earlier text, divert a chapter that is too short,
// write through the queue, and use the repository only when there is no queue. A queue write that
// fails throws instead of returning false, so it ends the step and does not fall through to a
// second write.
StepResult BaseStoryPipeline::step_save_chapter(PipelineContext& context) {
  log_step("save_chapter", "保存章节 " + std::to_string(context.chapter_number) + "，" +
                               std::to_string(context.word_count) + " 字");
  // Checked before the progress push, so a run that cannot save does not announce a save. The
  // repository is needed on the queue route as well, to read the row back.
  if (!context.chapter_repository) return StepResult::fail("chapter_repository 未设置，无法保存");
  writing_progress(context, "chapter_persist", "章节落盘", 6,
                   Json{{"current_chapter_number", context.chapter_number},
                        {"total_beats", 0},
                        {"current_beat_index", context.start_beat_index},
                        {"chapter_target_words", context.target_word_count},
                        {"accumulated_words", context.word_count}});
  try {
    // Has to come before the length check, because the short-chapter route also puts the new text
    // into the chapter's row.
    keep_existing_as_draft(context);
    if (domain::far_below_target(context.chapter_content, context.target_word_count))
      return keep_short_chapter(context);
    if (push_persistence_command(context)) {
      // Set only once the write has returned and been read back; a throw above leaves the flag as
      // it was.
      context.chapter_saved = true;
      context.save_method = "queue";
      return StepResult::ok();
    }
    save_chapter_via_repository(context);
    context.chapter_saved = true;
    context.save_method = "repository";
    return StepResult::ok();
  } catch (const std::exception& error) {
    return StepResult::fail(std::string("章节保存失败: ") + error.what());
  }
}

// False means only that there is no queue to write to. True means the row was written and, where a
// repository is set, read back and found equal; everything else throws.
bool BaseStoryPipeline::push_persistence_command(PipelineContext& context) {
  persistence::PersistenceQueue& queue =
      context.persistence_queue ? *context.persistence_queue : persistence::get_persistence_queue();
  if (!queue.get_queue()) return false;
  // Blocks until the command is answered or the 30000 ms limit is reached, since the read-back
  // below makes sense only after the write has been carried out.
  const persistence::CommandResult written =
      queue.push_and_wait("upsert_chapter",
                          nlohmann::json{{"novel_id", context.novel_id},
                                         {"chapter_number", context.chapter_number},
                                         {"content", context.chapter_content},
                                         {"word_count", context.word_count},
                                         {"status", "completed"}},
                          kSaveWaitTimeout);
  if (!written.ok)
    throw std::runtime_error(written.error.empty() ? "写入队列未完成" : written.error);
  // The writer's chapter handler logs its own failures (a locked file after
  // its retry, a novel that no longer exists) instead of raising them, so
  // the row is read back before the chapter counts as saved.
  if (context.chapter_repository) {
    const auto stored = context.chapter_repository->find_by_number(
        domain::NovelId(context.novel_id), context.chapter_number);
    // Status and text are both compared because an older row may already exist: a draft left by a
    // short run has the wrong status, and a chapter written earlier has the wrong text. The
    // comparison is exact, so a repository that trimmed or normalised the content on reading would
    // turn good saves into failures.
    if (!stored || stored->status != domain::ChapterStatus::kCompleted ||
        stored->content() != context.chapter_content) {
      throw std::runtime_error("写入未落盘");
    }
  }
  return true;
}

// Loads the row, changes it and saves it, so an existing chapter keeps its id and title. A new
// chapter is built only when none is stored under this number.
void BaseStoryPipeline::save_chapter_via_repository(PipelineContext& context) {
  const domain::NovelId novel_id(context.novel_id);
  std::optional<domain::Chapter> chapter =
      context.chapter_repository->find_by_number(novel_id, context.chapter_number);
  if (!chapter) {
    // The planned title is used when the node has one; otherwise chapter 12 is called "第12章".
    const std::string title = context.chapter_node && !context.chapter_node->title.empty()
                                  ? context.chapter_node->title
                                  : "第" + std::to_string(context.chapter_number) + "章";
    chapter.emplace(chapter_row_id(context), novel_id, context.chapter_number, title);
  }
  // Both changes touch only the loaded copy; nothing is stored until save is called.
  chapter->update_content(context.chapter_content);
  chapter->status = domain::ChapterStatus::kCompleted;
  context.chapter_repository->save(*chapter);
}

// Scores the chapter's voice and records the outcome. It returns ok in every branch, so neither a
// missing service nor a failing one holds up a chapter that is already saved.
StepResult BaseStoryPipeline::step_validate_voice(PipelineContext& context) {
  log_step("validate_voice", "文风审计");
  writing_progress(context, "voice_drift_check", "文风审计 · 声线漂移", 7,
                   Json{{"current_chapter_number", context.chapter_number},
                        {"accumulated_words", context.word_count}});
  if (!context.voice_drift_service) return StepResult::ok();
  try {
    // The service scores with the model when it was built for that mode.
    const Json answer = context.voice_drift_service->score_chapter_async(
        context.novel_id, context.chapter_number, context.chapter_content, std::nullopt);
    // Stays empty when the service gives no number, which leaves room for step_run_post_commit to
    // supply one.
    context.similarity_score = number(answer, "similarity_score");
    context.drift_alert = flag(answer, "drift_alert");
    const auto mode = answer.find("mode");
    context.voice_mode =
        mode != answer.end() && mode->is_string() ? mode->get<std::string>() : "statistics";
    // The alert alone is not enough: there must also be a score, and it must lie strictly below
    // the threshold. Testing the optional first keeps the dereference valid.
    if (context.drift_alert && context.similarity_score &&
        *context.similarity_score < VOICE_REWRITE_THRESHOLD) {
      apply_voice_rewrite_loop(context);
    }
  } catch (const std::exception& error) {
    VLOG_WARN(pipeline_logger(), "文风审计失败: {}", error.what());
  }
  return StepResult::ok();
}

void BaseStoryPipeline::apply_voice_rewrite_loop(PipelineContext& context) {
  context.rewrite_applied = true;
  context.rewrite_attempts = std::min(VOICE_REWRITE_MAX_ATTEMPTS, 1);
}

StepResult BaseStoryPipeline::step_run_post_commit(PipelineContext& context) {
  log_step("run_post_commit", "章后管线");
  // Shared payload of the running, done and failed messages, so that they differ only in
  // aftermath_live_status and the extra result fields.
  const auto aftermath_fields = [&context](const char* live_status) {
    return Json{{"current_chapter_number", context.chapter_number},
                {"accumulated_words", context.word_count},
                {"aftermath_live_status", live_status},
                {"aftermath_live_chapter_number", context.chapter_number}};
  };
  writing_progress(context, "chapter_aftermath", "章后管线（叙事/向量/伏笔等）", 8,
                   aftermath_fields("running"));
  if (context.aftermath_pipeline) {
    try {
      const Json answer = context.aftermath_pipeline->run_after_chapter_saved(
          context.novel_id, context.chapter_number, context.chapter_content);
      context.narrative_sync_ok = flag(answer, "narrative_sync_ok");
      // A sync whose extraction gave no JSON object learnt nothing from the
      // chapter: it is not reported as done, whatever its steps ran.
      if (answer.contains("bundle_extracted")) {
        // Has three states: true, false, or unset when the answer lacks the key. For example,
        // {"narrative_sync_ok": true, "bundle_extracted": false} ends with narrative_sync_ok
        // false, while without the second key it stays true.
        context.bundle_extracted = flag(answer, "bundle_extracted");
        if (!*context.bundle_extracted) context.narrative_sync_ok = false;
      }
      context.vector_stored = flag(answer, "vector_stored");
      context.foreshadow_stored = flag(answer, "foreshadow_stored");
      context.triples_extracted = flag(answer, "triples_extracted");
      context.causal_edges_stored = flag(answer, "causal_edges_stored");
      context.character_mutations_stored = flag(answer, "character_mutations_stored");
      context.debt_updated = flag(answer, "debt_updated");
      // Assigned even when the answer has no number, which clears the field and sends
      // step_score_tension to the model.
      context.tension_composite = number(answer, "tension_composite");
      // The score from the voice step wins; this one only fills a gap.
      if (const auto similarity = number(answer, "similarity_score");
          similarity && !context.similarity_score) {
        context.similarity_score = similarity;
      }
      // The alert can only be raised here. Assigning the flag directly would let a false in this
      // answer wipe out an alert from the voice step.
      if (flag(answer, "drift_alert")) context.drift_alert = true;
      Json fields = aftermath_fields("done");
      fields["narrative_sync_ok"] = context.narrative_sync_ok;
      if (context.bundle_extracted) fields["bundle_extracted"] = *context.bundle_extracted;
      fields["vector_stored"] = context.vector_stored;
      fields["foreshadow_stored"] = context.foreshadow_stored;
      fields["triples_extracted"] = context.triples_extracted;
      fields["causal_edges_stored"] = context.causal_edges_stored;
      fields["character_mutations_stored"] = context.character_mutations_stored;
      fields["debt_updated"] = context.debt_updated;
      // Sent as null when there is no score, so a reader cannot mistake it for a tension of 0.
      fields["tension_composite"] =
          context.tension_composite ? Json(*context.tension_composite) : Json();
      writing_progress(context, "chapter_aftermath_done", "章后管线完成", 8, std::move(fields));
    } catch (const std::exception& error) {
      // Results copied before the exception stay on the context, and the emotion ledger below is
      // still updated.
      VLOG_WARN(pipeline_logger(), "章后管线失败: {}", error.what());
      writing_progress(context, "chapter_aftermath_failed", "章后管线失败", 8,
                       aftermath_fields("failed"));
    }
  }
  update_emotion_ledger(context);
  return StepResult::ok();
}

// Has its own try block, so a ledger failure neither fails the step nor looks like a failure of
// the aftermath pipeline. The updated flag is set only after the call has returned.
void BaseStoryPipeline::update_emotion_ledger(PipelineContext& context) {
  if (!context.memory_orchestrator || context.chapter_content.empty()) return;
  try {
    context.memory_orchestrator->update_emotion_ledger(
        StoryId(context.novel_id), context.chapter_number, context.chapter_content);
    context.emotion_ledger_updated = true;
  } catch (const std::exception& error) {
    VLOG_WARN(pipeline_logger(), "情绪账本更新失败: {}", error.what());
  }
}

StepResult BaseStoryPipeline::step_score_tension(PipelineContext& context) {
  log_step("score_tension", "张力打分");
  writing_progress(context, "score_tension_live", "张力评估", 9,
                   Json{{"current_chapter_number", context.chapter_number},
                        {"accumulated_words", context.word_count}});
  // Zero and negative values count as not scored and lead to a model call. A positive value such
  // as 63.8 is kept as it is; only the log line cuts it to 63.
  if (context.tension_composite && *context.tension_composite > 0) {
    VLOG_INFO(pipeline_logger(), "[{}] 多维张力值：{}/100", context.novel_id,
              static_cast<int>(std::trunc(*context.tension_composite)));
    return StepResult::ok();
  }
  if (context.llm_service && !context.chapter_content.empty()) {
    try {
      // A scoring that gave nothing leaves the chapter unscored, never at a
      // made-up middle value.
      if (const auto scored = score_tension_via_llm(context)) {
        context.tension_composite = *scored;
        VLOG_INFO(pipeline_logger(), "[{}] LLM 张力值：{}/100", context.novel_id, *scored);
      } else {
        VLOG_INFO(pipeline_logger(), "[{}] 张力未评分（评分未得出结果）", context.novel_id);
      }
    } catch (const std::exception& error) {
      VLOG_WARN(pipeline_logger(), "张力打分失败，本章不评分: {}", error.what());
    }
  }
  return StepResult::ok();
}

// Asks the model for one number and gives nullopt when no invoker can be had or the call throws.
// Exceptions end here, so the caller sees a failed call and a call without a result alike.
std::optional<int> BaseStoryPipeline::score_tension_via_llm(PipelineContext& context) {
  try {
    if (!context.autopilot_factories.helper_invoker) {
      VLOG_WARN(pipeline_logger(), "[{}] 自动驾驶辅助调用尚未接入，本章不评张力", context.novel_id);
      return std::nullopt;
    }
    const auto invoker = context.autopilot_factories.helper_invoker(context.llm_service);
    if (!invoker) return std::nullopt;
    // Set before the call, so the audit snapshot shows that scoring was attempted even if the call
    // fails. It is not set when there was no invoker to ask.
    context.tension_asked = true;
    AutopilotHelperRequest request;
    // An empty novel id becomes "global" for the request only; the context entry below still
    // carries the id as it is.
    request.novel_id = context.novel_id.empty() ? "global" : context.novel_id;
    request.stage = "audit";
    request.operation = "autopilot.tension.score";
    request.node_key = "tension-scoring";
    request.explicit_variables =
        Json{{"content", text::head(context.chapter_content, kTensionContentChars)}};
    request.context =
        Json{{"novel_id", context.novel_id}, {"chapter_number", context.chapter_number}};
    request.metadata = Json{{"source", "story_pipeline.tension_score"}};
    // Ten tokens leave room for a number and hardly anything else, so the prompt has to ask for a
    // bare figure.
    request.config = Json{{"max_tokens", 10}, {"temperature", 0.3}};
    return tension_from_answer(invoker->invoke_text(request));
  } catch (const std::exception& error) {
    VLOG_DEBUG(pipeline_logger(), "[{}] 张力调用失败: {}", context.novel_id, error.what());
    return std::nullopt;
  }
}

StepResult BaseStoryPipeline::step_finalize(PipelineContext& context) {
  log_step("finalize", "收尾落库");
  writing_progress(context, "pipeline_finalize", "收尾（状态快照）", 10,
                   Json{{"current_chapter_number", context.chapter_number},
                        {"accumulated_words", context.word_count}});
  // Copies the values as they stand now, so a step run after this one would not show up in the
  // snapshot. A missing similarity score is written as null.
  context.audit_snapshot = Json{
      {"drift_alert", context.drift_alert},
      {"similarity_score", context.similarity_score ? Json(*context.similarity_score) : Json()},
      {"narrative_sync_ok", context.narrative_sync_ok},
      {"vector_stored", context.vector_stored},
      {"foreshadow_stored", context.foreshadow_stored},
      {"triples_extracted", context.triples_extracted},
      {"causal_edges_stored", context.causal_edges_stored},
      {"character_mutations_stored", context.character_mutations_stored},
      {"debt_updated", context.debt_updated},
      {"validation_score", context.validation_score},
      {"validation_passed", context.validation_passed},
      {"tension_asked", context.tension_asked},
  };
  // The key is left out when nothing was reported, which lets a reader tell "not reported" from a
  // reported false.
  if (context.bundle_extracted)
    context.audit_snapshot["bundle_extracted"] = *context.bundle_extracted;
  return StepResult::ok();
}

}  // namespace vellumor::engine::pipeline
