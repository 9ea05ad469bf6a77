#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/ledger/emotion_ledger.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::engine {

// The model's answer for a chapter was no readable, non-empty JSON object.
class EmotionLedgerExtractionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks the model what one chapter changes in the emotion ledger and merges
// the answer in. One bounded call per chapter: at most 8000 characters of
// the chapter go out, at most 3 items of each kind come back, and chapters
// under 100 characters (trimmed) cost no call.
//
// Thread safety: any thread, if the model service allows it.
class EmotionLedgerExtractor {
 public:
  static constexpr std::size_t kMinChapterChars = 100;
  static constexpr std::size_t kMaxPromptChars = 8000;
  static constexpr std::size_t kMaxItemsPerKind = 3;

  // Without a model service no call is made. Null `prompts`: the process's
  // prompt registry.
  explicit EmotionLedgerExtractor(std::shared_ptr<domain::LLMService> llm_service = nullptr,
                                  infrastructure::prompts::PromptRegistry* prompts = nullptr);

  // Deltas: {wounds, boons, power_shifts, open_loops, resolved_loops}, each a
  // list. Empty for a short chapter or without a model. Throws
  // EmotionLedgerExtractionError for an unreadable answer; lets the prompt
  // library's PromptTemplateUnavailable and the model's errors through.
  nlohmann::ordered_json extract_deltas(const std::string& chapter_text, int chapter_number,
                                        const EmotionLedger& current);

  // `current` with the deltas' items appended in answer order and the
  // resolved loops closed. Pure.
  static EmotionLedger merge_ledger(const EmotionLedger& current,
                                    const nlohmann::ordered_json& deltas, int chapter_number);

  // Five empty lists.
  static nlohmann::ordered_json empty_deltas();

 private:
  const std::shared_ptr<domain::LLMService> llm_service_;
  infrastructure::prompts::PromptRegistry* const prompts_;
};

}  // namespace vellumor::engine
