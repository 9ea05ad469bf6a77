/*
 * Produces the chapter text through a composer and then has it checked against the writing policy.
 * Streamed text passes through a throttle to the preview, while the finished answer is cleaned,
 * tested and only then stored as chapter_content and word_count, which the validation step reads.
 * A failed call leaves chapter_content alone and puts usable partial prose among the chapter's
 * drafts. Validation is advisory: it records scores and violations but returns ok in each case.
 */
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/word_count.h"
#include "domain/novel/novel_repository.h"
#include "domain/ports/llm_service.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_drafts.h"
#include "engine/pipeline/pipeline_log.h"
#include "engine/pipeline/prose_composer.h"
#include "engine/pipeline/writing_progress.h"
#include "engine/runtime/guardrails/policy_validator.h"
#include "infrastructure/llm/refusal_text.h"
#include "infrastructure/llm_json/answer_cleaning.h"
#include "infrastructure/llm_json/prose_fragments.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"

// Writing and checking: the generate step with its composer road, the hooks
// it uses, and the content validation step.
namespace vellumor::engine::pipeline {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr char kNoValidProse[] = "章节正文生成失败：Composer 未产出有效正文";

// Pushes the growing text at most once per interval; `flush` pushes what the
// last throttled call held back. The first text goes out at once: held back,
// a model that stalls after its first pieces would leave the preview empty
// for as long as it stalls.
class ThrottledPush {
 public:
  ThrottledPush(double interval_seconds, std::function<void(const std::string&)> push)
      : interval_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(interval_seconds))),
        last_push_(Clock::now() - interval_),
        push_(std::move(push)) {}

  void offer(const std::string& text) {
    const auto now = Clock::now();
    // With an interval of 0.5 s, offers at 0 s, 0.2 s and 0.6 s push the first and the third; the
    // second is held and then superseded.
    if (now - last_push_ >= interval_) {
      push_(text);
      last_push_ = now;
      // What was held is older than the text just pushed, and a later flush would set the preview
      // back to it.
      pending_.reset();
    } else {
      // Every offer carries the whole text so far, so replacing the held one loses nothing.
      pending_ = text;
    }
  }
  void flush() {
    if (pending_) push_(*pending_);
    pending_.reset();
  }

 private:
  // Must stay declared ahead of last_push_: members are initialised in this order, and last_push_
  // is computed from the interval.
  const Clock::duration interval_;
  Clock::time_point last_push_;
  std::function<void(const std::string&)> push_;
  std::optional<std::string> pending_;
};

// A model answer that is wholly one JSON object or array (the keyless mock's
// answer, or a model that ignored the prose instruction) is no chapter.
bool is_structured_answer(const std::string& text) {
  const std::string trimmed = text::strip(text);
  // front() and back() need a string that is not empty, and the shortest JSON structures, {} and
  // [], have two characters.
  if (trimmed.size() < 2) return false;
  const char first = trimmed.front();
  const char last = trimmed.back();
  // A cheap look at the outer brackets spares ordinary prose the parse. Prose that merely stands
  // in brackets, such as [风停了], passes this test but is not valid JSON, so it still counts as
  // prose.
  if (!((first == '{' && last == '}') || (first == '[' && last == ']'))) return false;
  return nlohmann::json::accept(trimmed);
}

Json progress_fields(const PipelineContext& context) {
  return Json{{"current_chapter_number", context.chapter_number}};
}

// Always shows two places, so 0.7 gives "0.70"; snprintf stays within the buffer.
std::string two_decimals(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// The context itself as the orchestrator's host: it keeps the orchestrator
// built from its model service for the rest of the run.
class ContextHost final : public AutopilotHost {
 public:
  // Keeps only a reference, so the host must not be used after the context is gone.
  explicit ContextHost(PipelineContext& context) : context_(context) {}
  // Builds the orchestrator on first use and stores it on the context, so later calls in the run,
  // even through another ContextHost, get the same one. Without a factory it throws instead of
  // returning null.
  std::shared_ptr<AutopilotInvocationOrchestrator> get_or_create_autopilot_orchestrator() override {
    if (!context_.autopilot_orchestrator) {
      if (!context_.autopilot_factories.orchestrator) {
        VLOG_WARN(pipeline_logger(), "[{}] 自动驾驶调用编排器尚未接入", context_.novel_id);
        throw std::runtime_error("autopilot invocation orchestrator unavailable");
      }
      context_.autopilot_orchestrator =
          context_.autopilot_factories.orchestrator(context_.llm_service);
    }
    return context_.autopilot_orchestrator;
  }

 private:
  PipelineContext& context_;
};

// The prose a failed call had written goes among the chapter's versions,
// where the author finds it: never into the chapter's text, which the run
// leaves as it was. A refusal sentence is no prose worth keeping.
void keep_unfinished_prose(const PipelineContext& context, const std::string& partial) {
  // Cleaned the same way as a finished chapter, so reasoning and courtesy lines do not end up in
  // the kept version.
  const std::string prose =
      llm_json::clean_prose_answer(llm_json::strip_reasoning_artifacts(partial));
  if (text::is_blank(prose) || llm::reads_as_refusal(prose) || is_structured_answer(prose)) return;
  // A failure to keep the draft is only logged, because the caller still has the original error to
  // report.
  try {
    keep_history_draft(context, prose, kUnfinishedDraftSource);
    VLOG_INFO(pipeline_logger(), "[{}] 第 {} 章未写完的正文已保留为历史版本", context.novel_id,
              context.chapter_number);
  } catch (const std::exception& error) {
    VLOG_WARN(pipeline_logger(), "[{}] 第 {} 章未写完的正文未能保留: {}", context.novel_id,
              context.chapter_number, error.what());
  }
}

}  // namespace

// A composer set on the context takes precedence over the default one. The local shared_ptr keeps
// it alive for the whole call, which receives it only by reference.
StepResult BaseStoryPipeline::step_generate(PipelineContext& context) {
  std::shared_ptr<ProseComposer> composer = context.prose_composer;
  if (!composer)
    composer =
        std::make_shared<ChapterProseInvocationComposer>(context.autopilot_factories.orchestrator);
  return step_generate_with_composer(context, *composer);
}

// Builds the request from the context, lets the composer write, and accepts the answer only if
// something other than blank text or JSON remains after cleaning. chapter_content and word_count
// are set together at the very end, so each failed return leaves both as they were.
StepResult BaseStoryPipeline::step_generate_with_composer(PipelineContext& context,
                                                          ProseComposer& composer) {
  log_step("generate", "LLM 生成（整章正文 Composer）");
  if (!context.llm_service) return StepResult::fail("llm_service 未设置，无法生成");
  const auto calling = [&context](std::size_t accumulated_words) {
    Json fields = progress_fields(context);
    fields["total_beats"] = 0;
    fields["current_beat_index"] = 0;
    fields["chapter_target_words"] = context.target_word_count;
    fields["accumulated_words"] = accumulated_words;
    writing_progress(context, "llm_calling", "整章正文撰写", 4, std::move(fields));
  };
  // The first progress message shows the length of the text already there, such as the draft being
  // taken up again. These live figures count code points; the final word_count comes from
  // count_words.
  calling(text::code_point_length(text::strip(context.existing_content)));

  // Snapshots and "llm_calling" pushes are throttled: copying the whole text
  // on every chunk would make a long chapter cost quadratic time.
  ThrottledPush throttle(stream_push_interval(),
                         [this, &context, &calling](const std::string& text) {
                           push_streaming_snapshot(context.novel_id, text);
                           calling(text::code_point_length(text::strip(text)));
                         });

  ProseCompositionRequest request;
  request.novel_id = context.novel_id;
  request.chapter_number = context.chapter_number;
  request.chapter_title = context.chapter_node ? context.chapter_node->title : "";
  const auto novel_title = context.metadata.find("novel_title");
  // The type is tested first because get<std::string> throws on any other JSON type. A missing,
  // empty or non-string title falls back to the novel id.
  request.novel_title = novel_title != context.metadata.end() && novel_title->is_string() &&
                                !novel_title->get<std::string>().empty()
                            ? novel_title->get<std::string>()
                            : context.novel_id;
  request.genre = context.genre;
  request.outline = context.outline;
  request.context_text = context.context_text;
  request.style_guide = context.voice_anchors;
  request.target_words = context.target_word_count;
  request.auto_approve_mode = context.auto_approve_mode;
  request.metadata = context.metadata;
  // Refers to the throttle on this stack frame, so the composer must not call the sink after
  // compose has returned.
  request.stream_sink = [&throttle](const std::string& accumulated) {
    throttle.offer(accumulated);
  };
  const std::string novel_id = context.novel_id;
  request.stop_checker = [this, novel_id] { return novel_stream_should_stop(novel_id); };
  // A host supplied as a dependency comes first; otherwise the context acts as its own host.
  request.host = context.get_dep<AutopilotHost>(kAutopilotHostDependency);
  if (!request.host) request.host = std::make_shared<ContextHost>(context);
  request.llm_service = context.llm_service;

  ProseCompositionResult result;
  try {
    // Clauses are tried from the top, and the first one alone has the partial text, so it has to
    // stand ahead of the general one.
    result = composer.compose(request);
  } catch (const ProseCallFailed& error) {
    VLOG_ERROR(pipeline_logger(), "[{}] 整章 Composer 失败，停止本章生成: {}", context.novel_id,
               error.what());
    keep_unfinished_prose(context, error.partial_text());
    return StepResult::fail(std::string("整章正文生成失败: ") + error.what());
  } catch (const std::exception& error) {
    VLOG_ERROR(pipeline_logger(), "[{}] 整章 Composer 失败，停止本章生成: {}", context.novel_id,
               error.what());
    return StepResult::fail(std::string("整章正文生成失败: ") + error.what());
  }
  // Sends the last piece the throttle held back. It comes before the review branch, so the preview
  // is complete while the chapter waits.
  throttle.flush();
  // Waiting for a review is reported as a failed step with a fixed reason; the session id in the
  // metadata tells which invocation is waiting.
  if (result.awaiting_review) {
    context.metadata["awaiting_ai_review"] = true;
    context.metadata["active_invocation_session_id"] = result.session_id;
    return StepResult::fail("awaiting_ai_review");
  }
  const std::string content = post_process_generation(result.content, context);
  // Tested after cleaning, because an answer made up only of reasoning or courtesy lines is blank
  // by then.
  if (text::is_blank(content) || is_structured_answer(content))
    return StepResult::fail(kNoValidProse);
  context.chapter_content = content;
  context.word_count = static_cast<int>(text::count_words(content));
  // Replaces the raw stream in the preview with the cleaned text that will be saved.
  push_streaming_snapshot(context.novel_id, content);
  return StepResult::ok();
}

// Strips reasoning before the courtesy lines, then joins inline fragments if the novel's
// preferences ask for it. When the preferences cannot be read, joining stays off and the chapter
// is still delivered.
std::string BaseStoryPipeline::post_process_generation(const std::string& content,
                                                       PipelineContext& context) {
  // A chat model wraps the chapter in a courtesy line and a sign-off; only
  // the prose between them is the chapter.
  std::string cleaned = llm_json::clean_prose_answer(llm_json::strip_reasoning_artifacts(content));
  bool aggregate = false;
  if (!context.novel_id.empty() && context.novel_repository) {
    try {
      const auto novel = context.novel_repository->get_by_id(domain::NovelId(context.novel_id));
      aggregate = novel && novel->generation_prefs.inline_prose_aggregation_enabled;
    } catch (const std::exception& error) {
      VLOG_DEBUG(pipeline_logger(), "[{}] 读取生成偏好失败: {}", context.novel_id, error.what());
    }
  }
  return aggregate ? llm_json::aggregate_inline_prose_fragments(cleaned) : cleaned;
}

// Publishing is a courtesy to the preview, so a bus error is logged at debug level and never
// interrupts the writing.
void BaseStoryPipeline::push_streaming_snapshot(const std::string& novel_id,
                                                const std::string& content) {
  if (novel_id.empty() || content.empty()) return;
  try {
    runtime::streaming_bus().publish(novel_id, "", content);
  } catch (const std::exception& error) {
    VLOG_DEBUG(pipeline_logger(), "[{}] streaming_bus.publish 失败: {}", novel_id, error.what());
  }
}

bool BaseStoryPipeline::novel_stream_should_stop(const std::string& novel_id) {
  // Stop signals arrive on the control lane and set the flag on arrival, so
  // reading the flag is enough; consuming bus messages here would swallow
  // signals meant for the worker's loop.
  try {
    return runtime::is_novel_stopped(novel_id);
  } catch (const std::exception&) {
    // A flag that cannot be read counts as "go on", so a fault in the signal does not abandon a
    // chapter.
    return false;
  }
}

// The context's own callback decides alone when it is set, even if it says no; the novel's stop
// flag is consulted only without a callback or when it throws.
bool BaseStoryPipeline::stop_requested(PipelineContext& context) {
  if (context.stop_requested) {
    try {
      return context.stop_requested();
    } catch (const std::exception& error) {
      VLOG_DEBUG(pipeline_logger(), "[{}] 停止检查失败，按停止标志判断: {}", context.novel_id,
                 error.what());
    }
  }
  return novel_stream_should_stop(context.novel_id);
}

// Streams one prompt and returns the whole text. An empty result stands for a missing service or a
// stop as well as for a model that wrote nothing; text received before a stop is not returned.
std::string BaseStoryPipeline::stream_prose_llm(PipelineContext& context,
                                                const domain::Prompt& prompt,
                                                const domain::GenerationConfig& config) {
  if (!context.llm_service) return "";
  std::string text;
  bool stopped = false;
  ThrottledPush throttle(stream_push_interval(), [this, &context](const std::string& whole) {
    push_streaming_snapshot(context.novel_id, whole);
  });
  // Prose stopped midway is continued where it stopped before it counts as
  // cut off.
  domain::GenerationConfig prose = config;
  prose.continue_cut_prose = true;
  // The stop flag is read for every piece, empty ones included, so a stop takes effect even while
  // no text arrives. The stopped variable lets the code below tell a stop from a normal end.
  context.llm_service->stream_generate(prompt, prose, [&](std::string_view piece) {
    if (novel_stream_should_stop(context.novel_id)) {
      stopped = true;
      return false;
    }
    if (piece.empty()) return true;
    text.append(piece);
    throttle.offer(text);
    return true;
  });
  if (stopped) return "";
  // Pushes the full text directly, which makes a flush of the throttle unnecessary.
  push_streaming_snapshot(context.novel_id, text);
  return text;
}

// This and the next hook give empty results, so the validator receives neither masks nor names
// from them.
guardrails::MaskMap BaseStoryPipeline::get_character_masks(PipelineContext&) { return {}; }

std::vector<std::string> BaseStoryPipeline::get_character_names(PipelineContext&) { return {}; }

StepResult BaseStoryPipeline::step_validate_content(PipelineContext& context) {
  log_step("validate_content", "策略验证");
  {
    Json fields = progress_fields(context);
    fields["total_beats"] = 0;
    fields["chapter_target_words"] = context.target_word_count;
    fields["accumulated_words"] = context.word_count;
    writing_progress(context, "policy_validate", "策略校验（反AI·一致性）", 5, std::move(fields));
  }
  // Without a validator the chapter passes with a fixed 0.85, which is a placeholder score and not
  // a measurement.
  if (!context.policy_validator) {
    context.validation_passed = true;
    context.validation_score = 0.85;
    context.validation_dimensions = Json{{"language_style", 0.85}};
    return StepResult::ok();
  }
  try {
    guardrails::QualityCheckInput input;
    input.text = context.chapter_content;
    input.character_masks = get_character_masks(context);
    input.chapter_goal = context.outline;
    input.character_names = get_character_names(context);
    input.era = context.era;
    const guardrails::PolicyReport report = context.policy_validator->advise(input);
    context.validation_passed = report.passed;
    context.validation_score = report.overall_score;
    context.validation_violations = report.all_violations;
    context.validation_dimensions =
        Json{{"language_style", report.language_style_score},
             {"character_consistency", report.character_consistency_score},
             {"plot_density", report.plot_density_score},
             {"naming", report.naming_score},
             {"viewpoint", report.viewpoint_score},
             {"rhythm", report.rhythm_score}};
    if (report.passed) return StepResult::ok();
    // The result stays ok so that the run continues; the shortfall travels in its message, score
    // and violations. A score of 0.6 reads "验证未通过 (score=0.60)".
    StepResult result =
        StepResult::ok("验证未通过 (score=" + two_decimals(report.overall_score) + ")");
    result.score = report.overall_score;
    result.violations = report.all_violations;
    return result;
  } catch (const std::exception& error) {
    // A validator that throws does not block the chapter, and the validation fields keep the
    // values they had at that moment.
    VLOG_WARN(pipeline_logger(), "策略验证异常: {}", error.what());
    return StepResult::ok();
  }
}

}  // namespace vellumor::engine::pipeline
