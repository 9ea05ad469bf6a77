// The chapter summarizer over its prompt node, and the web search tool of
// this build (no search client).

#include "infrastructure/llm/summarizer/claude_chapter_summarizer.h"

#include "domain/ports/llm_service.h"
#include "infrastructure/llm/web_search/web_search_tool.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/prompts/prompt_library_fixture.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/variables/variable_registry.h"
#include "support/scoped_env.h"

namespace {

using namespace vellumor;
using namespace vellumor::infrastructure::prompts;

// Drives the summarizer end to end against a real prompt library, with only the language model
// faked. The fixture stores a template node, builds registry, variables and gateway over the same
// manager, and pins the environment the summarizer reads its settings from. A summary then runs
// from input check through gateway render to the fake's generate, whose recorded prompts and
// models show what reached it. Flipping the fake's fail flag turns the same path into a model
// failure. The web search tool is tested apart, with no fixture.
class RecordingModel : public domain::LLMService {
 public:
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override {
    // Recorded before the throw, so a call that fails still counts as one that reached the model.
    prompts.push_back(prompt.user());
    models.push_back(config.model);
    if (fail) throw std::runtime_error("连接中断");
    return domain::GenerationResult("林远得剑。", domain::TokenUsage(1, 1));
  }
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink&) override {}
  std::vector<std::string> prompts;
  std::vector<std::string> models;
  bool fail = false;
};

class ChapterSummarizerTest : public PromptLibraryTest {
 protected:
  void SetUp() override {
    PromptLibraryTest::SetUp();
    const auto template_id = manager_->create_template("作者").id;
    manager_->create_node(template_id, "chapter-summarizer", "摘要", "你是编辑。",
                          "用{{ max_length }}字概括：{{ content }}");
    registry_ = std::make_unique<PromptRegistry>(manager_.get(), nullptr, 300);
    variables_ = std::make_unique<VariableRegistry>(db_.get(), manager_.get());
    gateway_ = std::make_unique<PromptGateway>(registry_.get(), variables_.get());
    // The API key is removed so that the token alone has to satisfy the summarizer, whatever the
    // machine running the test has set.
    env_.set("ANTHROPIC_API_KEY", std::nullopt)
        .set("ANTHROPIC_AUTH_TOKEN", "token")
        .set("WRITING_MODEL", "writer-1");
  }

  ScopedEnv env_;
  std::unique_ptr<PromptRegistry> registry_;
  std::unique_ptr<VariableRegistry> variables_;
  std::unique_ptr<PromptGateway> gateway_;
  RecordingModel model_;
};

TEST_F(ChapterSummarizerTest, SummarisesThroughItsNodeAndWordsFailures) {
  // No key and an empty model name make the constructor fall back to the environment, hence
  // `writer-1` below.
  llm::ClaudeChapterSummarizer summarizer(model_, std::nullopt, "", gateway_.get());
  EXPECT_EQ(summarizer.model(), "writer-1");
  EXPECT_EQ(summarizer.summarize("林远在山洞里找到青锋剑。", 50), "林远得剑。");
  EXPECT_EQ(model_.prompts.at(0), "用50字概括：林远在山洞里找到青锋剑。");
  EXPECT_EQ(model_.models.at(0), "writer-1");

  try {
    summarizer.summarize("  \n ");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "章节内容不能为空");
  }
  EXPECT_EQ(model_.prompts.size(), 1u);  // refused before any render or call

  model_.fail = true;
  try {
    summarizer.summarize("正文");
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "章节摘要生成失败: 连接中断");
  }
  try {
    // The model is still set to fail, so the render wording in the message proves that the range
    // check stops the call first. Only the start of the message is compared.
    summarizer.summarize("正文", 0);  // outside the contract's range
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("章节摘要提示词渲染失败: ", 0), 0u) << error.what();
  }

  // With both variables gone the constructor itself refuses; an explicit key, as in the last
  // check, needs neither.
  env_.set("ANTHROPIC_AUTH_TOKEN", std::nullopt);
  EXPECT_THROW(llm::ClaudeChapterSummarizer(model_, std::nullopt, "", gateway_.get()),
               std::invalid_argument);
  EXPECT_NO_THROW(llm::ClaudeChapterSummarizer(model_, std::string("k"), "m", gateway_.get()));
}

TEST(WebSearchToolTest, WithoutAClientSearchesAnswerUnavailable) {
  llm::WebSearchTool tool;
  EXPECT_FALSE(tool.available());
  EXPECT_EQ(tool.search("林远"), "搜索工具不可用。");
  EXPECT_TRUE(tool.search_raw("林远", 3).empty());
}

}  // namespace
