/*
 * Keeps token counts non-negative by checking them in the constructor, which addition also goes
 * through.
 */
#include "domain/ports/token_usage.h"

#include <stdexcept>
#include "common/text/whole_message.h"

namespace vellumor::domain {

TokenUsage::TokenUsage(std::int64_t input_tokens, std::int64_t output_tokens)
    : input_tokens_(input_tokens), output_tokens_(output_tokens) {
  if (input_tokens < 0 || output_tokens < 0) {
    throw vellumor::text::InvalidArgument(
        "模型返回的用量有误（令牌数为负），本次结果未被采用，请重试");
  }
}

// Builds the sum through the checking constructor; 10/5 plus 3/2 gives 13/7.
TokenUsage TokenUsage::operator+(const TokenUsage& other) const {
  return TokenUsage(input_tokens_ + other.input_tokens_, output_tokens_ + other.output_tokens_);
}

}  // namespace vellumor::domain
