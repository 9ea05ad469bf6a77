/*
 * Checks four value types used when calling a text generator: the configuration, the prompt, the
 * token counts and the result. Their rules run in the constructors, so the tests build objects
 * from good and bad arguments and compare the exact message of the std::invalid_argument thrown.
 * Where two arguments are bad at once, the message also shows which check runs first.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/ports/generation_config.h"
#include "domain/ports/generation_result.h"
#include "domain/ports/prompt.h"
#include "domain/ports/token_usage.h"

namespace vellumor::domain {
namespace {

// Turns the constructor's outcome into a string, so accepted and refused rows fit one table: the
// exception's text, or an empty string when nothing was thrown. Another exception type is not
// caught here and fails the test.
std::string config_error(int max_tokens, double temperature) {
  try {
    GenerationConfig config("", max_tokens, temperature);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(GenerationConfigTest, DefaultsAndTheFixedTokenBudget) {
  const GenerationConfig defaults;
  EXPECT_EQ(defaults.model, "");
  EXPECT_EQ(defaults.max_tokens, 16000);
  EXPECT_EQ(defaults.temperature, 1.0);
  EXPECT_FALSE(defaults.response_format.has_value());

  GenerationConfig small("m", 2000, 0.5, nlohmann::ordered_json{{"type", "json_object"}});
  // The 2000 passed to the constructor is replaced by the fixed 16000.
  EXPECT_EQ(small.max_tokens, 16000);
  EXPECT_EQ((*small.response_format)["type"], "json_object");
  small.max_tokens = 500;  // assignments after construction are not checked
  EXPECT_EQ(small.max_tokens, 500);
}

TEST(GenerationConfigTest, ChecksTemperatureBeforeMaxTokens) {
  const std::string kTemperature = "温度须在 0.0 到 2.0 之间，请修改后重试";
  const std::string kTokens = "最大输出长度须大于 0，请修改后重试";
  // Both limits, 0.0 and 2.0, are allowed. NaN compares false with everything, so a check written
  // as "below 0 or above 2" would let it through. The last row breaks both rules and must report
  // the temperature. A max_tokens of 0 is refused even though a valid value is not kept.
  struct Row {
    int max_tokens;
    double temperature;
    std::string error;
  } rows[] = {
      {100, 0.0, ""},
      {100, 2.0, ""},
      {100, 2.01, kTemperature},
      {100, -0.1, kTemperature},
      {100, std::nan(""), kTemperature},
      {0, 1.0, kTokens},
      {-5, 1.0, kTokens},
      {0, 3.0, kTemperature},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.max_tokens) + " / " + std::to_string(row.temperature));
    EXPECT_EQ(config_error(row.max_tokens, row.temperature), row.error);
  }
}

TEST(PromptTest, ChecksUserFirstThenSystem) {
  struct Row {
    const char* system;
    const char* user;
    const char* error;
  } rows[] = {
      {"", "", "用户提示词渲染后为空，请填写用户提示词后再试"},
      {"sys", " \n", "用户提示词渲染后为空，请填写用户提示词后再试"},
      {"  ", "x", "系统提示词不能为空，请填写系统提示词后再试"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    try {
      Prompt(row.system, row.user);
      // Reached when the constructor did not throw; FAIL returns from the test, so later rows are
      // not tried.
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.error);
    }
  }
  const auto messages = Prompt("你是作家", "写一章").to_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (ChatMessage{"system", "你是作家"}));
  EXPECT_EQ(messages[1], (ChatMessage{"user", "写一章"}));
}

TEST(TokenUsageTest, AddsAndRefusesNegativeCounts) {
  const TokenUsage sum = TokenUsage(1, 2) + TokenUsage(3, 4);
  EXPECT_EQ(sum, TokenUsage(4, 6));
  EXPECT_EQ(sum.total_tokens(), 10);
  for (auto [input, output] : {std::pair{-1, 0}, std::pair{0, -1}}) {
    SCOPED_TRACE(std::to_string(input) + "," + std::to_string(output));
    try {
      TokenUsage(input, output);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "模型返回的用量有误（令牌数为负），本次结果未被采用，请重试");
    }
  }
}

TEST(GenerationResultTest, RefusesBlankContent) {
  try {
    GenerationResult(" \n\t\n ", TokenUsage(0, 0));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "模型返回的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型");
  }
  // Blank content is refused, but the spaces around real text are kept, not trimmed.
  EXPECT_EQ(GenerationResult(" 章 ", TokenUsage(1, 1)).content, " 章 ");
}

}  // namespace
}  // namespace vellumor::domain
