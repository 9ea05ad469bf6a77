#pragma once

#include <cstdint>

namespace vellumor::domain {

// Tokens spent by one model call, or a sum of calls. Immutable.
class TokenUsage {
 public:
  // Throws std::invalid_argument "模型返回的用量有误（令牌数为负），本次结果未被采用，请重试" when
  // either count is below zero.
  TokenUsage(std::int64_t input_tokens, std::int64_t output_tokens);

  std::int64_t input_tokens() const { return input_tokens_; }
  std::int64_t output_tokens() const { return output_tokens_; }
  std::int64_t total_tokens() const { return input_tokens_ + output_tokens_; }

  TokenUsage operator+(const TokenUsage& other) const;
  bool operator==(const TokenUsage&) const = default;

 private:
  std::int64_t input_tokens_;
  std::int64_t output_tokens_;
};

}  // namespace vellumor::domain
