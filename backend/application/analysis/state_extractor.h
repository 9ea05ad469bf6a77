#pragma once

#include <memory>
#include <string>

#include "application/ports/analysis_services.h"
#include "domain/ports/llm_service.h"

namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::application {

// Turns a freshly written chapter into its ChapterState with one model call
// of the prompt node "chapter-state-extraction" (temperature 0.3, no retry).
// An answer that fails the contract is an error, never an empty state.
//
// Thread safety: keeps no state between calls; one instance may serve
// concurrent extractions.
class StateExtractorImpl final : public ports::StateExtractor {
 public:
  static constexpr double kTemperature = 0.3;

  // An empty `model` is the environment's WRITING_MODEL (empty: the active
  // profile's default). A null `prompts` is the process-wide library.
  explicit StateExtractorImpl(std::shared_ptr<domain::LLMService> llm_service,
                              std::string model = "",
                              infrastructure::prompts::PromptRegistry* prompts = nullptr);

  domain::ChapterState extract_chapter_state(const std::string& content) override;

  const std::string& model() const { return model_; }

 private:
  std::shared_ptr<domain::LLMService> llm_service_;
  std::string model_;
  infrastructure::prompts::PromptRegistry* prompts_;
};

}  // namespace vellumor::application
