#pragma once

#include <string>

#include "domain/ports/token_usage.h"

namespace vellumor::domain {

// The answer of one non-streaming model call. A plain record; the constructor
// checks the content.
struct GenerationResult {
  // Throws std::invalid_argument
  // "模型返回的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型" unless `content`
  // holds at least one non-white-space character.
  GenerationResult(std::string content, TokenUsage token_usage);

  std::string content;
  TokenUsage token_usage;
  // Why the model stopped, in its provider's word ("stop", "length",
  // "end_turn", "max_tokens", "STOP", "MAX_TOKENS", …). A length stop means
  // the answer is cut off, however whole it looks.
  std::string finish_reason = "stop";
  // An example answer (no model is set up): built from the kind of prompt
  // alone, so asking again, with or without feedback, gets the same answer.
  bool example = false;
};

}  // namespace vellumor::domain
