/*
 * Covers the path from a model name to what that model is given: generation parameters, system
 * prompt form, chunk size and token biases. The adapter picks its behaviour from families found in
 * the name, and one name may belong to two. Biases start as words in TokenGuard, are floored and
 * capped by SafeLogitBiasBuilder, and become token ids in adapt_logit_bias when a tokenizer is
 * given.
 */
#include "application/chapter_craft/rules/model_adapter.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/token_guard.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "support/logging/log_capture.h"

namespace vellumor::application::chapter_craft::rules {
namespace {

using nlohmann::ordered_json;

TEST(ModelAdapterTest, FamiliesDecideParametersAndChunkSize) {
  struct Case {
    const char* model;
    ordered_json base;
    ordered_json expected;
    int chunk_size;
  };
  // A value in base wins over the family default, while an unknown family passes base through
  // unchanged. ordered_json compares member order too, so expected lists given members first and
  // added ones after.
  const Case kCases[] = {
      {"gpt-4o",
       ordered_json::object(),
       {{"logit_bias", ordered_json::object()}, {"temperature", 0.85}},
       200},
      {"claude-3-5-sonnet",
       {{"logit_bias", {{"1", -5}}}, {"temperature", 0.5}},
       {{"temperature", 0.5}},
       200},
      {"qwen2.5-72b", ordered_json::object(), {{"temperature", 0.8}}, 150},
      {"mistral-large", {{"top_p", 0.9}}, {{"top_p", 0.9}}, 200},
      // OpenAI is tested first for parameters; the chunk size is local.
      {"Qwen-GPT",
       {{"temperature", 0.3}},
       {{"temperature", 0.3}, {"logit_bias", ordered_json::object()}},
       150},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    const auto adapter = get_model_adapter(c.model);
    EXPECT_EQ(adapter->adapt_generation_params(c.base), c.expected);
    EXPECT_EQ(adapter->get_recommended_chunk_size(), c.chunk_size);
  }
  const auto info = get_model_adapter("Qwen-GPT")->get_model_info();
  EXPECT_EQ(info.dump(),
            R"({"model_name":"qwen-gpt","is_openai":true,"is_claude":false,"is_local":true,)"
            R"("supports_logit_bias":true,"recommended_chunk_size":150})");
  // One adapter per name, letter case included.
  EXPECT_EQ(get_model_adapter("gpt-4o"), get_model_adapter("gpt-4o"));
  EXPECT_NE(get_model_adapter("GPT-4o"), get_model_adapter("gpt-4o"));
}

TEST(ModelAdapterTest, SystemPromptForms) {
  EXPECT_EQ(get_model_adapter("claude-3-5-sonnet")->adapt_system_prompt("协议"),
            "<anti_ai_protocol>\n协议\n</anti_ai_protocol>");
  EXPECT_EQ(get_model_adapter("gpt-4o")->adapt_system_prompt("协议"), "协议");

  // The blank and indented lines would show any shortening. At exactly 2000 code points the prompt
  // must come back untouched, so the limit itself is still allowed.
  std::string short_prompt = "标题\n\n  缩进";
  while (text::code_point_length(short_prompt) < 2000) short_prompt += "字";
  short_prompt = text::head(short_prompt, 2000);
  EXPECT_EQ(get_model_adapter("Qwen-GPT")->adapt_system_prompt(short_prompt), short_prompt);

  // Forty rounds of three lines come to 3069 code points with their line feeds, well over 2000.
  // Thirty lines remain, the last being 第29行, so the indented and blank lines between are gone.
  std::vector<std::string> lines;
  for (int index = 0; index < 40; ++index) {
    lines.push_back("第" + std::to_string(index) + "行" + std::string(60, 'x'));
    lines.push_back("  缩进的说明");
    lines.push_back("   ");
  }
  const std::string long_prompt = text::join(lines, "\n");
  const std::string kept = get_model_adapter("qwen2.5-72b")->adapt_system_prompt(long_prompt);
  const auto kept_lines = text::split(kept, "\n");
  ASSERT_EQ(kept_lines.size(), 30u);
  EXPECT_EQ(kept_lines.front(), lines[0]);
  EXPECT_EQ(kept_lines.back(), "第29行" + std::string(60, 'x'));
}

class FakeTokenizer : public Tokenizer {
 public:
  // Id 11 is shared by the texts that encode, which lets a test see whose bias wins. The first id
  // is 10 for However and the byte length for others.
  std::vector<std::int64_t> encode(std::string_view text) const override {
    if (text == "broken") throw std::runtime_error("cannot encode");
    if (text == "However") return {10, 11};
    return {static_cast<std::int64_t>(text.size()), 11};
  }
};

TEST(ModelAdapterTest, TokenIdsNeedAnOpenAIModelAndATokenizer) {
  const LogitBiasMap config = {{"However", -5.0}, {"broken", -8.0}, {"abc", -10.0}};
  LogCapture log;
  EXPECT_TRUE(get_model_adapter("gpt-4o")->adapt_logit_bias(config).empty());
  EXPECT_TRUE(log.contains("ModelAdapter: 没有 tokenizer，无法构建 logit_bias"));
  FakeTokenizer tokenizer;
  EXPECT_TRUE(get_model_adapter("claude-3-5-sonnet")->adapt_logit_bias(config, &tokenizer).empty());
  // A later text overwrites a shared id; a text that fails to encode is skipped.
  const auto ids = get_model_adapter("gpt-4o")->adapt_logit_bias(config, &tokenizer);
  // abc is three bytes long and gives ids 3 and 11, so its -10 replaces the -5 that However put on
  // 11.
  EXPECT_EQ(ids, (std::map<std::int64_t, double>{{3, -10.0}, {10, -5.0}, {11, -10.0}}));
}

TEST(TokenGuardTest, BlockingIsCaseBlindAndOnlyForFullBans) {
  TokenGuard guard;
  EXPECT_EQ(guard.get_all_entries().size(), 12u);
  EXPECT_FALSE(guard.is_blocked("however"));
  EXPECT_EQ(guard.get_bias("HOWEVER"), -5.0);
  EXPECT_EQ(guard.get_bias("delve"), 0.0);
  // Naming just the token is enough to block it, so the default bias counts as a full ban.
  guard.add_token({"Delve"});
  EXPECT_TRUE(guard.is_blocked("dElVe"));
  // An entry that differs in case replaces the old one in place, spelling included. The 13 are
  // therefore the 12 built-in words and Delve.
  guard.add_token({"however", std::nullopt, -7.0, "换了", "en"});
  const auto entries = guard.get_all_entries();
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(entries[0].token, "however");
  EXPECT_EQ(entries[0].bias, -7.0);
  EXPECT_EQ(entries[12].token, "Delve");
}

TEST(SafeLogitBiasBuilderTest, BiasesAreFlooredAndCapped) {
  auto guard = std::make_shared<TokenGuard>();
  SafeLogitBiasBuilder builder(guard);
  const LogitBiasMap initial = builder.build_logit_bias();
  ASSERT_EQ(initial.size(), 12u);
  EXPECT_EQ(initial[0], (std::pair<std::string, double>{"However", -5.0}));
  EXPECT_EQ(initial[11], (std::pair<std::string, double>{"Remarkably", -10.0}));

  // The builder shares the guard, so words added after its construction are picked up. The
  // expected 14 are the 12 built-in words, Delve and the extra delve; the zh entry does not
  // appear.
  guard->add_token({"Delve"});
  guard->add_token({"悬念", std::nullopt, -100.0, "", "zh"});
  const LogitBiasMap with_extra =
      builder.build_logit_bias("", {{"delve", -100.0}, {"Notably", -2.0}});
  ASSERT_EQ(with_extra.size(), 14u);
  // An extra with the same spelling replaces the bias in place. This match is case sensitive,
  // unlike the guard's, so delve gets its own entry beside Delve.
  EXPECT_EQ(with_extra[7], (std::pair<std::string, double>{"Notably", -2.0}));
  EXPECT_EQ(with_extra[12], (std::pair<std::string, double>{"Delve", -10.0}));
  EXPECT_EQ(with_extra[13], (std::pair<std::string, double>{"delve", -10.0}));

  LogitBiasMap sixty;
  for (int index = 0; index < 60; ++index)
    sixty.emplace_back("extra" + std::to_string(index), -1.0 - index % 3);
  // The 12 built-in words and the 20 extras at -3 take 32 places, leaving 18 for the extras at -2.
  // Those have indices 1, 4 and so on, up to 1 + 17 * 3 = 52.
  const LogitBiasMap capped = SafeLogitBiasBuilder().build_logit_bias("", sixty);
  ASSERT_EQ(capped.size(), 50u);
  // The most negative first, ties in insertion order.
  EXPECT_EQ(capped[0].first, "Furthermore");
  EXPECT_EQ(capped.back().first, "extra52");
  EXPECT_EQ(capped.back().second, -2.0);

  const auto api = SafeLogitBiasBuilder().get_bias_config_for_api();
  EXPECT_EQ(api["logit_bias_config"]["However"], -5.0);
  EXPECT_EQ(api["note"], "token_id mapping needs to be done at runtime by model_adapter");
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::rules
