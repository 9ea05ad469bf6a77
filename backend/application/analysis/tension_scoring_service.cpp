/*
 * Takes one chapter's text through a fixed chain: trim and cut it, render the prompt, make the
 * structured model call, convert the payload to the domain type. A stage that yields nothing ends
 * the chain early with the unevaluated value, and a warning is logged when the cause was a caught
 * exception. The logger and the prompt contract are function-local statics shared by concurrent
 * calls.
 */
#include "application/analysis/tension_scoring_service.h"

#include <cmath>
#include <string>

#include "application/ai/tension_scoring_contract.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

const auto& tension_scoring_log() {
  static const auto log = logging::get_logger("application.analysis.tension_scoring");
  return log;
}

// The scoring renders the node's JSON branch: its variables are not checked
// before rendering, the answer is the three-score payload.
const infrastructure::prompts::PromptContract& tension_scoring_contract() {
  // Built once on first use; static initialisation is thread-safe, so parallel scorings can share
  // the reference without a lock.
  static const infrastructure::prompts::PromptContract contract = [] {
    infrastructure::prompts::PromptContract built;
    built.node_key = "tension-scoring";
    built.output_schema = ai::TensionScoringLlmPayload::schema();
    built.generation_profile = "tension_scoring";
    return built;
  }();
  return contract;
}

}  // namespace

std::string tension_scoring_content(const std::string& chapter_content) {
  // Trimming comes first so that outer whitespace does not use up the limit and a blank chapter
  // becomes empty, which score_chapter tests for.
  std::string text = text::strip(chapter_content);
  // Lengths are in code points, not bytes, so the cut cannot split a UTF-8 character. The marker
  // comes on top of the limit: 24000 code points pass whole, 24001 become 24000 plus the marker.
  if (text::code_point_length(text) <= TensionScoringService::kMaxContentChars) return text;
  return text::head(text, TensionScoringService::kMaxContentChars) +
         TensionScoringService::kTruncationMarker;
}

TensionScoringService::TensionScoringService(domain::LLMService& llm,
                                             infrastructure::prompts::PromptGateway* gateway,
                                             ai::StructuredJsonOptions options)
    : llm_(llm),
      gateway_(gateway != nullptr ? *gateway : infrastructure::prompts::get_prompt_gateway()),
      options_(std::move(options)) {}

domain::TensionDimensions TensionScoringService::score_chapter(const std::string& chapter_content,
                                                               int /*chapter_number*/,
                                                               double prev_chapter_tension) const {
  const std::string content = tension_scoring_content(chapter_content);
  // Leaves before any rendering or model call, so a blank chapter costs nothing.
  if (content.empty()) return domain::TensionDimensions::unevaluated();

  // The previous tension goes into the prompt as a whole number, with ties to even: 62.5 becomes
  // "62", 63.5 becomes "64".
  const nlohmann::ordered_json variables = {
      {"content", content},
      {"prev_tension",
       std::to_string(static_cast<long long>(text::round_half_even(prev_chapter_tension)))}};
  std::optional<infrastructure::prompts::PromptGatewayRenderResult> rendered;
  try {
    // Only the gateway's own error type is caught here; anything else thrown while rendering
    // reaches the caller.
    rendered.emplace(gateway_.render(tension_scoring_contract(), variables));
  } catch (const infrastructure::prompts::PromptGatewayError& e) {
    VLOG_WARN(tension_scoring_log(), "张力评分提示词渲染失败: {}", e.what());
    return domain::TensionDimensions::unevaluated();
  }

  std::optional<ai::TensionScoringLlmPayload> payload;
  try {
    // Built inside the try block, so a failure to set up the configuration also ends as
    // unevaluated instead of escaping.
    const domain::GenerationConfig config = llm::generation_config_from_profile(
        "tension_scoring", "", ai::tension_scoring_response_format());
    payload = ai::structured_json_generate<ai::TensionScoringLlmPayload>(llm_, rendered->prompt,
                                                                         config, options_);
  } catch (const std::exception& e) {
    VLOG_WARN(tension_scoring_log(), "张力评分管线异常: {}", e.what());
    return domain::TensionDimensions::unevaluated();
  }
  if (!payload) return domain::TensionDimensions::unevaluated();

  const domain::TensionDimensions scores = ai::tension_scoring_payload_to_domain(*payload);
  VLOG_DEBUG(tension_scoring_log(),
             "张力评分完成: plot={:.0f} emotional={:.0f} pacing={:.0f} composite={:.1f}",
             scores.plot_tension(), scores.emotional_tension(), scores.pacing_tension(),
             scores.composite_score());
  return scores;
}

}  // namespace vellumor::application
