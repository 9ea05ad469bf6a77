#pragma once

#include <string>

#include "domain/ports/token_usage.h"

namespace vellumor::domain {

// The answer of one non-streaming model call. A plain record; the constructor
// checks the content.
struct GenerationResult {
  // Throws std::invalid_argument "Content cannot be empty" unless `content`
  // holds at least one non-white-space character.
  GenerationResult(std::string content, TokenUsage token_usage);

  std::string content;
  TokenUsage token_usage;
};

}  // namespace vellumor::domain
