#include "infrastructure/llm/providers/mock_provider.h"

#include <gtest/gtest.h>

#include "common/text/code_points.h"

namespace vellumor::llm {
namespace {

using domain::GenerationConfig;
using domain::Prompt;
using nlohmann::json;

// The first top-level key of a JSON answer, or the text itself for plain answers.
std::string shape_of(const std::string& answer) {
  auto parsed = nlohmann::ordered_json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return answer;
  return parsed.begin().key();
}

TEST(MockProviderTest, IntentFollowsTheFirstMatchingMarker) {
  const std::string kStyle = "第三人称有限视角，叙事聚焦人物选择、信息差和代价反馈；节奏清晰，避免无效铺陈。";
  struct Row {
    const char* system;
    const char* user;
    std::string shape;
  };
  const Row rows[] = {
      {"s", "请输出 PLOT_OPTIONS", "plot_options"},  // detection is on the lower-cased text
      {"s", "返回 {\"plot_outline\": {}}", "plot_outline"},
      {"s", "给出部-卷-幕结构", "parts"},
      {"s", "补全世界观", "style"},
      {"章节 AI 审阅", "请看人物", "characters"},  // characters come before chapter review
      {"s", "列出地点", "locations"},
      {"s", "返回 \"score\" 与 \"issues\"", "status"},
      {"s", "只有 \"score\"", "characters"},  // falls through: default starts with "characters"
      {"s", "写一份 STYLE", kStyle},
  };
  MockProvider provider;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user);
    auto answer = provider.generate(Prompt(row.system, row.user), GenerationConfig()).content;
    EXPECT_EQ(shape_of(answer), row.shape);
  }
  auto review = json::parse(provider.generate(Prompt("s", "\"score\" \"issues\""), GenerationConfig()).content);
  EXPECT_EQ(review["score"], 75);
  EXPECT_EQ(review["issues"][0]["suggestion"], "配置真实模型后重新执行 AI 审阅。");
}

TEST(MockProviderTest, AnswersAreCompactAndCountCharacters) {
  MockProvider provider;
  auto result = provider.generate(Prompt("系统文本十个字符啊啊", "用户五个字"), GenerationConfig());
  EXPECT_EQ(result.token_usage.input_tokens(), 15);
  EXPECT_EQ(result.token_usage.output_tokens(), static_cast<std::int64_t>(text::code_point_length(result.content)));
  EXPECT_EQ(result.content.find(", "), std::string::npos);
  EXPECT_EQ(result.content.rfind("{\"characters\":[],\"locations\":[],\"style\":", 0), 0u);
  auto characters = json::parse(provider.generate(Prompt("s", "角色"), GenerationConfig()).content)["characters"];
  ASSERT_EQ(characters.size(), 3u);
  EXPECT_EQ(characters[2]["name"], "阻力人物丙");
  EXPECT_EQ(characters[0]["want"], characters[0]["core_motivation"]);
  EXPECT_EQ(characters[2]["voice_profile"]["speech_tempo"], "slow");
}

TEST(MockProviderTest, StreamsPiecesOfFiftyCharacters) {
  class Fixed : public MockResponseFactory {
   public:
    std::string build(const Prompt&) const override { return std::string(100, 'a') + "字字字字字字字字字字字字字字字字字字字字"; }
  };
  MockProvider provider(std::make_shared<Fixed>());
  std::vector<std::size_t> lengths;
  provider.stream_generate(Prompt("s", "u"), GenerationConfig(), [&](std::string_view piece) {
    lengths.push_back(text::code_point_length(piece));
    return true;
  });
  EXPECT_EQ(lengths, (std::vector<std::size_t>{50, 50, 20}));
}

}  // namespace
}  // namespace vellumor::llm
