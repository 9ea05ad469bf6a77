/*
 * Asks the language model for a chapter's state and turns the reply into a domain object. The text
 * is rendered into the required extraction prompt, the reply is checked against the chapter state
 * contract, and only a payload that passes is converted; otherwise the call throws.
 */
#include "application/analysis/state_extractor.h"

#include "application/ai/chapter_state_contract.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_keys.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application {

namespace {

auto& state_extractor_log() {
  static auto logger = logging::get_logger("application.analysis.state_extractor");
  return logger;
}

}  // namespace

// An empty `model` falls back to the environment's writing model, read once here, so a later
// change of the environment does not reach this object. `prompts` is a plain pointer that is
// stored, not owned.
StateExtractorImpl::StateExtractorImpl(std::shared_ptr<domain::LLMService> llm_service,
                                       std::string model,
                                       infrastructure::prompts::PromptRegistry* prompts)
    : llm_service_(std::move(llm_service)),
      model_(model.empty() ? config::LLMEnvironmentSettings::from_env().writing_model
                           : std::move(model)),
      prompts_(prompts) {}

domain::ChapterState StateExtractorImpl::extract_chapter_state(const std::string& content) {
  VLOG_INFO(state_extractor_log(), "StateExtractor.extract_chapter_state: content_length={}",
            text::code_point_length(content));
  // The whole chapter: a state drawn from part of it would miss what the
  // rest did.
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      std::string(infrastructure::prompts::prompt_keys::CHAPTER_STATE_EXTRACTION),
      nlohmann::ordered_json{{"content", content}}, prompts_);
  const domain::GenerationResult result = llm_service_->generate(
      prompt, domain::GenerationConfig(model_, domain::kDefaultMaxOutputTokens, kTemperature));
  // Logged before parsing, so a reply the contract rejects can still be seen at debug level.
  VLOG_DEBUG(state_extractor_log(), "StateExtractor LLM raw response (first 500 chars): {}",
             text::head(result.content, 500));

  const auto parsed = ai::parse_chapter_state_llm_response(result.content);
  // Without a payload there is no partial result. Throwing instead of returning an empty state
  // lets a caller such as ChapterStateApplication::apply_once tell a failed extraction from a
  // chapter with nothing to record, and release its claim.
  if (!parsed.payload) {
    const std::string errors = parsed.errors.empty() ? "unknown" : text::join(parsed.errors, "; ");
    VLOG_ERROR(state_extractor_log(), "StateExtractor: LLM 输出未通过契约校验: {}", errors);
    throw ports::StateExtractionError("章节状态 LLM 输出未通过契约校验: " + errors);
  }
  domain::ChapterState state = ai::chapter_state_payload_to_domain(*parsed.payload);
  VLOG_INFO(
      state_extractor_log(),
      "StateExtractor result: new_characters={}, character_actions={}, relationship_changes={}, "
      "foreshadowing_planted={}, foreshadowing_resolved={}, events={}",
      state.new_characters.size(), state.character_actions.size(),
      state.relationship_changes.size(), state.foreshadowing_planted.size(),
      state.foreshadowing_resolved.size(), state.events.size());
  return state;
}

}  // namespace vellumor::application
