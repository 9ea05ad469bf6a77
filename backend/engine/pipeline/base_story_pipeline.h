#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/ports/generation_config.h"
#include "domain/ports/prompt.h"
#include "engine/pipeline/pipeline_context.h"
#include "engine/pipeline/step_result.h"
#include "engine/runtime/guardrails/character_consistency_guardrail.h"

namespace vellumor::engine::pipeline {

class ProseComposer;

// The error of a run that the author stopped before it wrote its chapter.
inline constexpr char kPipelineStoppedError[] = "autopilot_stopped";

struct StepLogEntry {
  std::string step;
  std::string message;
};

// Writes one chapter in a fixed sequence of steps: find the next chapter,
// governance budget, execution plan, context, the whole prose in one call,
// rule-based check, save, voice, after-chapter pipeline, tension, audit
// snapshot. Each step is a virtual method over one PipelineContext; a genre
// pipeline overrides single steps and calls the base step inside its own.
//
// Thread safety: one chapter at a time per instance (the step log is the
// instance's). Steps block on their collaborators.
class BaseStoryPipeline {
 public:
  static constexpr int DEFAULT_TARGET_WORDS = 2500;
  static constexpr double VOICE_REWRITE_THRESHOLD = 0.68;
  static constexpr int VOICE_REWRITE_MAX_ATTEMPTS = 3;
  static constexpr double VOICE_WARNING_DEFAULT_THRESHOLD = 0.75;
  static constexpr double MIN_PASS_SCORE = 0.6;
  static constexpr int BATCH_WRITE_INTERVAL = 3;
  static constexpr double STREAM_PUSH_INTERVAL = 0.15;  // seconds

  BaseStoryPipeline() = default;
  virtual ~BaseStoryPipeline() = default;
  BaseStoryPipeline(const BaseStoryPipeline&) = delete;
  BaseStoryPipeline& operator=(const BaseStoryPipeline&) = delete;

  // Runs the steps on `context`. Never throws: every error becomes a failed
  // result carrying the error's text and the statuses recorded so far. A stop
  // seen before a step that calls a model or writes ends the run: before the
  // save it fails with kPipelineStoppedError and nothing is written; after
  // it the saved chapter is reported without the later checks.
  PipelineResult run_chapter(PipelineContext& context);

  std::vector<StepLogEntry> get_step_log() const { return step_log_; }

  // The steps, in run order.
  virtual StepResult step_find_next_chapter(PipelineContext& context);
  virtual StepResult step_prepare_governance(PipelineContext& context);
  virtual StepResult step_prepare_chapter_plan(PipelineContext& context);
  virtual StepResult step_build_context(PipelineContext& context);
  virtual StepResult step_generate(PipelineContext& context);
  virtual StepResult step_generate_with_composer(PipelineContext& context, ProseComposer& composer);
  virtual StepResult step_validate_content(PipelineContext& context);
  virtual StepResult step_save_chapter(PipelineContext& context);
  virtual StepResult step_validate_voice(PipelineContext& context);
  virtual StepResult step_run_post_commit(PipelineContext& context);
  virtual StepResult step_score_tension(PipelineContext& context);
  virtual StepResult step_finalize(PipelineContext& context);

  // Hooks of the steps.
  virtual std::string post_process_generation(const std::string& content, PipelineContext& context);
  virtual void push_streaming_snapshot(const std::string& novel_id, const std::string& content);
  // Seconds between two streamed snapshots; STREAM_PUSH_INTERVAL.
  virtual double stream_push_interval() const { return STREAM_PUSH_INTERVAL; }
  virtual bool novel_stream_should_stop(const std::string& novel_id);
  // The context's stop check, else the stop flag of the book.
  bool stop_requested(PipelineContext& context);
  // The streaming primitive for subclasses that call the model themselves:
  // snapshots at most every STREAM_PUSH_INTERVAL plus a final one; empty when
  // stopped or without a model service.
  virtual std::string stream_prose_llm(PipelineContext& context, const domain::Prompt& prompt,
                                       const domain::GenerationConfig& config);
  virtual guardrails::MaskMap get_character_masks(PipelineContext& context);
  virtual std::vector<std::string> get_character_names(PipelineContext& context);
  // Sends "upsert_chapter" and waits for the writer. False when no queue is
  // installed; throws the writer's error or the time-out.
  virtual bool push_persistence_command(PipelineContext& context);
  virtual void save_chapter_via_repository(PipelineContext& context);
  virtual void apply_voice_rewrite_loop(PipelineContext& context);
  virtual void update_emotion_ledger(PipelineContext& context);
  // 0..100 in steps of ten, 50 when the answer holds no digits or the call fails.
  // 0..100, or nullopt when nothing was scored.
  virtual std::optional<int> score_tension_via_llm(PipelineContext& context);

 protected:
  void log_step(const std::string& step, const std::string& message);
  PipelineResult make_result(const PipelineContext& context, bool success,
                             std::optional<std::string> error, StepStatusMap step_status) const;

 private:
  std::vector<StepLogEntry> step_log_;
};

}  // namespace vellumor::engine::pipeline
