#include "infrastructure/llm/providers/mock_provider.h"

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "common/text/code_points.h"
#include "common/text/word_count.h"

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
  const std::string kStyle =
      "第三人称有限视角，叙事聚焦人物选择、信息差和代价反馈；节奏清晰，避免无效铺陈。";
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
      {"章节 AI 审阅", "请看人物", "status"},  // the system text decides first
      {"设计人物", "【世界观】已保存的设定",
       "characters"},  // context in the user text does not override it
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
  auto review = json::parse(
      provider.generate(Prompt("s", "\"score\" \"issues\""), GenerationConfig()).content);
  EXPECT_EQ(review["score"], 75);
  EXPECT_EQ(review["issues"][0]["suggestion"], "配置真实模型后重新执行 AI 审阅。");
}

// An author's own prose prompt (no built-in node) quoting cast and places as
// context used to get a JSON blob for a chapter.
TEST(MockProviderTest, APromptForPlainProseGetsProse) {
  MockResponseFactory factory;
  const std::string answer =
      factory.build(Prompt("写一章。只输出正文本身。", "【人物】甲\n【地点】城"));
  EXPECT_TRUE(nlohmann::ordered_json::parse(answer, nullptr, false).is_discarded()) << answer;
  EXPECT_NE(answer.find("示例"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 3), "。");
}

// Prompts of every prose and script kind quote the cast; each still gets
// its own shape: plain prose ending in "。", or the six-module script.
TEST(MockProviderTest, ProseAndScriptPromptsGetTheirShapeBeforeTheCastIntent) {
  MockResponseFactory factory;
  const struct {
    const char* system;
    const char* user;
    bool script;
  } kCases[] = {
      {"写一章。只输出正文本身。", "【人物】甲", false},
      {"按节拍写。只输出这一段正文本身。", "【角色】乙", false},
      {"依剧本写。只输出正文，不要标题。", "【导演剧本】一、场景\n【人物】甲", false},
      {"先写一份导演剧本。", "【人物】甲\n【地点】城", true},
  };
  for (const auto& c : kCases) {
    const std::string answer = factory.build(Prompt(c.system, c.user));
    EXPECT_TRUE(nlohmann::ordered_json::parse(answer, nullptr, false).is_discarded()) << answer;
    if (c.script) {
      EXPECT_EQ(answer.rfind("一、场景与时空：", 0), 0u) << answer;
      EXPECT_NE(answer.find("\n六、结尾钩子："), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer.substr(answer.size() - 3), "。") << c.system;
      EXPECT_GT(text::code_point_length(answer), 100u) << answer;
    }
  }
}

// Keyless, a chapter is written to the length its prompt asks for, all of it
// marked sample text, so that it meets the length floor a model's chapter
// must meet; a prompt that names no length gets the sample alone.
TEST(MockProviderTest, AChapterPromptGetsSampleProseOfTheAskedLength) {
  MockResponseFactory factory;
  const struct {
    const char* system;
    const char* user;
    std::int64_t asked;
  } kCases[] = {
      {"你是长篇中文小说的执笔者，负责写出一章完整的正文。",
       "【本章细纲】甲\n\n请写出本章正文，篇幅约 2500 字。", 2500},
      {"严格依照导演剧本写出本章正文。", "【导演剧本】一\n\n请写出本章正文，篇幅约 1400 字。",
       1400},
      {"你是长篇中文小说的主笔。\n7. 【章节字数指引】本章目标约 1000 字。", "写第一章", 1000},
      {"你是长篇中文小说的执笔者，负责写出一章完整的正文。", "请写出本章正文，篇幅约 99999999 字。",
       20000},
      {"你是长篇中文小说的执笔者，负责写出一章完整的正文。", "请写出本章正文。", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.user);
    const std::string answer = factory.build(Prompt(c.system, c.user));
    const std::int64_t words = text::count_words(answer);
    EXPECT_GE(words, c.asked);
    EXPECT_LT(words, std::max<std::int64_t>(c.asked, 300) + 100);
    for (std::size_t start = 0; start < answer.size();) {
      const std::size_t end = std::min(answer.find("\n\n", start), answer.size());
      EXPECT_EQ(answer.substr(start, end - start).rfind("（示例正文", 0), 0u)
          << answer.substr(start, end - start);
      start = end + 2;
    }
  }
}

// The mock's worldbuilding passes the contract's length gate of 20..500
// code points per field.
TEST(MockProviderTest, WorldbuildingSentencesFitTheContract) {
  MockResponseFactory factory;
  const auto answer = nlohmann::ordered_json::parse(factory.build(Prompt("构建世界观", "请输出")));
  std::size_t fields = 0;
  for (const auto& [dimension, values] : answer["worldbuilding"].items()) {
    for (const auto& [field, value] : values.items()) {
      const std::size_t length = text::code_point_length(value.get<std::string>());
      EXPECT_GE(length, 20u) << dimension << "." << field;
      EXPECT_LE(length, 500u) << dimension << "." << field;
      ++fields;
    }
  }
  EXPECT_EQ(fields, 16u);
}

TEST(MockProviderTest, AnswersAreCompactAndCountCharacters) {
  MockProvider provider;
  auto result = provider.generate(Prompt("系统文本十个字符啊啊", "用户五个字"), GenerationConfig());
  EXPECT_EQ(result.token_usage.input_tokens(), 15);
  EXPECT_TRUE(result.example);  // so that a caller does not ask again for the same answer
  EXPECT_EQ(result.token_usage.output_tokens(),
            static_cast<std::int64_t>(text::code_point_length(result.content)));
  EXPECT_EQ(result.content.find(", "), std::string::npos);
  EXPECT_EQ(result.content.rfind("{\"characters\":[],\"locations\":[],\"style\":", 0), 0u);
  auto characters =
      json::parse(provider.generate(Prompt("s", "角色"), GenerationConfig()).content)["characters"];
  ASSERT_EQ(characters.size(), 3u);
  EXPECT_EQ(characters[2]["name"], "示例人物丙");
  EXPECT_EQ(characters[0]["want"], characters[0]["core_motivation"]);
  EXPECT_EQ(characters[2]["voice_profile"]["speech_tempo"], "slow");
}

TEST(MockProviderTest, StreamsPiecesOfFiftyCharacters) {
  class Fixed : public MockResponseFactory {
   public:
    std::string build(const Prompt&) const override {
      return std::string(100, 'a') + "字字字字字字字字字字字字字字字字字字字字";
    }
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
