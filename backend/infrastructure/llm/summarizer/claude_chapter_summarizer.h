#pragma once

#include <optional>
#include <string>

#include "domain/ports/chapter_summarizer.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::infrastructure::prompts {
class PromptGateway;
}

namespace vellumor::llm {

// Summarises a chapter through the prompt node "chapter-summarizer" (its
// contract), the generation profile "chapter_summarizer" and the given model
// service.
//
// Thread safe: holds no mutable state.
class ClaudeChapterSummarizer final : public domain::ChapterSummarizer {
 public:
  // The key must be present (argument, else ANTHROPIC_API_KEY, else
  // ANTHROPIC_AUTH_TOKEN), although calls go through `llm`: std::invalid_argument
  // "缺少 ANTHROPIC_API_KEY 或 ANTHROPIC_AUTH_TOKEN 环境变量" otherwise. The model
  // is `model`, else WRITING_MODEL. `llm` and `gateway` must outlive this;
  // a null gateway is the process-wide one.
  explicit ClaudeChapterSummarizer(domain::LLMService& llm,
                                   std::optional<std::string> api_key = std::nullopt,
                                   std::string model = "",
                                   const infrastructure::prompts::PromptGateway* gateway = nullptr);

  // Blank content: std::invalid_argument "章节内容不能为空" before any render.
  // A render failure: std::runtime_error "章节摘要提示词渲染失败: ..."; any
  // other failure "章节摘要生成失败: ...".
  std::string summarize(std::string_view content, int max_length = 300) override;

  const std::string& model() const { return model_; }

 private:
  domain::LLMService& llm_;
  std::string model_;
  const infrastructure::prompts::PromptGateway& gateway_;
};

}  // namespace vellumor::llm
