#include "domain/ports/generation_result.h"

#include <stdexcept>
#include <utility>

#include "common/text/unicode.h"

namespace vellumor::domain {

GenerationResult::GenerationResult(std::string content_in, TokenUsage token_usage_in)
    : content(std::move(content_in)), token_usage(token_usage_in) {
  if (text::is_blank(content)) throw std::invalid_argument("Content cannot be empty");
}

}  // namespace vellumor::domain
