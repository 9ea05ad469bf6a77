#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "application/novels/manuscript_hooks.h"

namespace vellumor::domain {
class LLMService;
}

namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::application::audit {

// The model's verdict on one chapter's prose through the prompt node
// "chapter-ai-review", normalised to a status, a 0..100 score, issues,
// actionable suggestions and a Chinese memo. Stores nothing: the caller
// decides whether status and memo become the chapter's review record.
//
// Thread safety: keeps no state between calls; one instance serves the
// process (the dynamic model service reads the active profile per call).
class ChapterAIReviewService final : public ChapterAIReviewer {
 public:
  // An empty `model` lets the profile, then the active connection, choose.
  // A null `prompts` is the process-wide library.
  explicit ChapterAIReviewService(std::shared_ptr<domain::LLMService> llm, std::string model = "",
                                  infrastructure::prompts::PromptRegistry* prompts = nullptr);

  // Throws std::invalid_argument "章节正文为空，无法进行 AI 审阅" for a blank
  // content, ChapterAIReviewContractError for an unusable reply, the prompt
  // library's unavailability error and whatever the model throws.
  ChapterAIReviewResult review(int chapter_number, const std::string& chapter_title,
                               const std::string& chapter_content,
                               const std::string& chapter_outline,
                               const std::string& generation_hint) override;

 private:
  std::shared_ptr<domain::LLMService> llm_;
  std::string model_;
  infrastructure::prompts::PromptRegistry* prompts_;
};

// The parsed reply object turned into the result: status, score, summary,
// issues and suggestions normalised, the status rules applied and the memo
// written. Throws ChapterAIReviewContractError "AI 审阅结果缺少可执行建议"
// when no suggestion remains.
ChapterAIReviewResult normalize_ai_review(const nlohmann::ordered_json& reply);

}  // namespace vellumor::application::audit
