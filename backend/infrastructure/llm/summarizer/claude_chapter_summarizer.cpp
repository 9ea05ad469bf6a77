#include "infrastructure/llm/summarizer/claude_chapter_summarizer.h"

#include <stdexcept>

#include "common/text/unicode.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/prompts/gateway/prompt_contract.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::llm {

namespace prompts = infrastructure::prompts;

ClaudeChapterSummarizer::ClaudeChapterSummarizer(domain::LLMService& llm,
                                                 std::optional<std::string> api_key,
                                                 std::string model,
                                                 const prompts::PromptGateway* gateway)
    : llm_(llm), gateway_(gateway != nullptr ? *gateway : prompts::get_prompt_gateway()) {
  const auto environment = config::LLMEnvironmentSettings::from_env();
  std::string key = api_key.value_or("");
  if (key.empty()) key = environment.anthropic_api_key;
  if (key.empty()) key = environment.anthropic_auth_token;
  if (key.empty())
    throw std::invalid_argument("缺少 ANTHROPIC_API_KEY 或 ANTHROPIC_AUTH_TOKEN 环境变量");
  model_ = model.empty() ? environment.writing_model : std::move(model);
}

std::string ClaudeChapterSummarizer::summarize(std::string_view content, int max_length) {
  if (text::strip(content).empty()) throw std::invalid_argument("章节内容不能为空");
  std::optional<domain::Prompt> prompt;
  try {
    nlohmann::ordered_json variables;
    variables["content"] = std::string(content);
    variables["max_length"] = max_length;
    prompt.emplace(gateway_.render(prompts::CHAPTER_SUMMARIZER_CONTRACT(), variables).prompt);
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("章节摘要提示词渲染失败: ") + error.what());
  }
  try {
    const auto config = generation_config_from_profile("chapter_summarizer", model_);
    return llm_.generate(*prompt, config).content;
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("章节摘要生成失败: ") + error.what());
  }
}

}  // namespace vellumor::llm
