#pragma once

#include "application/ai/structured_json.h"
#include "domain/ports/llm_service.h"
#include "domain/tension/tension_dimensions.h"

namespace vellumor::infrastructure::prompts {
class PromptGateway;
}

namespace vellumor::application {

// Scores one chapter's plot, emotional and pacing tension with one dedicated
// model call (at most three with the structured-JSON retries); the composite
// is computed here. Stores nothing and keeps no state: a chapter that cannot
// be scored comes back as TensionDimensions::unevaluated(), never as a
// neutral 50, so that an unscored chapter is not taken for a flat one.
//
// Thread safety: any number of scorings may run at once, each blocking its
// thread for the model calls.
class TensionScoringService {
 public:
  static constexpr std::size_t kMaxContentChars = 24000;
  static constexpr char kTruncationMarker[] = "\n\n…（正文过长已截断）";

  // `llm` and `gateway` must outlive the service; a null gateway is the
  // process-wide one.
  explicit TensionScoringService(domain::LLMService& llm,
                                 infrastructure::prompts::PromptGateway* gateway = nullptr,
                                 ai::StructuredJsonOptions options = {});

  // `chapter_number` is the caller's bookkeeping and not sent to the model;
  // `prev_chapter_tension` is the previous chapter's composite (0..100), the
  // model's reference point. Throws only failures outside the prompt
  // gateway's own errors and the model loop (a broken prompt library).
  domain::TensionDimensions score_chapter(const std::string& chapter_content, int chapter_number,
                                          double prev_chapter_tension = 50.0) const;

 private:
  domain::LLMService& llm_;
  infrastructure::prompts::PromptGateway& gateway_;
  ai::StructuredJsonOptions options_;
};

// The text the model sees: trimmed, and cut to 24000 code points followed by
// the truncation marker when longer.
std::string tension_scoring_content(const std::string& chapter_content);

}  // namespace vellumor::application
