/*
 * Wraps two steps of the base pipeline with input from the genre's theme agent. Each override runs
 * the base step first, keeps its result as the return value, then looks up the agent and lets it
 * append to the context text or the violations. A missing agent leaves the base outcome as it is,
 * and an agent that throws costs only a log line. The beat directive is a separate call outside
 * both steps.
 */
#include "engine/pipelines/themed_story_pipeline.h"

#include <exception>
#include <utility>

#include "engine/pipelines/theme_agents.h"
#include "engine/pipelines/theme_enrichment.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::pipelines {
namespace {

auto themed_story_pipeline_log() {
  static auto instance = logging::get_logger("engine.pipelines.themed");
  return instance;
}

// Copies the three fields, so the enrichment functions need not know the pipeline context.
ThemeChapter chapter_of(const pipeline::PipelineContext& context) {
  return {context.novel_id, context.chapter_number, context.outline};
}

// The text of whatever an agent threw.
std::string error_text(std::exception_ptr error) {
  // Rethrowing is the way to reach the message inside an exception_ptr; the second handler covers
  // thrown types that do not derive from std::exception.
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& known) {
    return known.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

ThemedStoryPipeline::ThemedStoryPipeline(
    std::string genre_key,
    std::shared_ptr<const application::chapter_craft::ThemeAgentRegistry> themes)
    : genre_key_(std::move(genre_key)), themes_(std::move(themes)) {}

std::shared_ptr<const application::chapter_craft::ThemeAgent> ThemedStoryPipeline::get_theme_agent()
    const {
  if (genre_key_.empty()) return nullptr;
  try {
    // Inside the try on purpose: a first use of the discovered registry that throws then also ends
    // as "no agent".
    const auto registry = themes_ != nullptr ? themes_ : discovered_theme_agent_registry();
    return registry->get(genre_key_);
  } catch (...) {
    VLOG_DEBUG(themed_story_pipeline_log(), "加载 ThemeAgent 失败 genre={}: {}", genre_key_,
               error_text(std::current_exception()));
    return nullptr;
  }
}

pipeline::StepResult ThemedStoryPipeline::step_build_context(pipeline::PipelineContext& context) {
  pipeline::StepResult result = BaseStoryPipeline::step_build_context(context);
  // After a failed base step the agent is not even looked up.
  if (!result.passed) return result;
  const auto agent = get_theme_agent();
  if (agent == nullptr) return result;
  try {
    append_theme_context(*agent, chapter_of(context), context.context_text);
  } catch (...) {
    VLOG_WARN(themed_story_pipeline_log(), "ThemeAgent 上下文注入失败 genre={}: {}", genre_key_,
              error_text(std::current_exception()));
  }
  return result;
}

pipeline::StepResult ThemedStoryPipeline::step_validate_content(
    pipeline::PipelineContext& context) {
  pipeline::StepResult result = BaseStoryPipeline::step_validate_content(context);
  // Only empty content stops the audit; a base result that did not pass still gets the theme
  // findings.
  if (context.chapter_content.empty()) return result;
  const auto agent = get_theme_agent();
  if (agent == nullptr) return result;
  try {
    append_theme_audit(*agent, genre_key_, chapter_of(context), context.chapter_content,
                       context.validation_violations);
  } catch (...) {
    VLOG_WARN(themed_story_pipeline_log(), "ThemeAgent 审计注入失败 genre={}: {}", genre_key_,
              error_text(std::current_exception()));
  }
  return result;
}

void ThemedStoryPipeline::enrich_script_context(pipeline::PipelineContext& context) const {
  // Tested before the agent lookup, which would be wasted work without an outline to match
  // keywords against.
  if (context.outline.empty()) return;
  const auto agent = get_theme_agent();
  if (agent == nullptr) return;
  append_beat_template_directive(*agent, context.outline, context.context_text);
}

}  // namespace vellumor::engine::pipelines
