/*
 * Checks chapter generation from novel id, chapter number and outline to the model's text, with a
 * scripted model in place of a real one. The model records the prompts it receives, so the tests
 * can compare the exact wording and count the calls. Bad input and a failing model must each
 * surface as their own kind of error.
 */
#include "application/chapter_craft/services/ai_generation_service.h"

#include <gtest/gtest.h>

#include "application/analysis/analysis_fixture.h"
#include "domain/shared/errors.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"

namespace vellumor::application::chapter_craft {
namespace {

class AIGenerationServiceTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    novels_ = std::make_unique<persistence::SqliteNovelRepository>(*db_);
    bibles_ = std::make_unique<persistence::SqliteBibleRepository>(*db_);
  }
  std::unique_ptr<persistence::SqliteNovelRepository> novels_;
  std::unique_ptr<persistence::SqliteBibleRepository> bibles_;
};

TEST_F(AIGenerationServiceTest, OnePromptFromTheTitleAndOneCall) {
  auto model = std::make_shared<ScriptedAnalysisModel>(std::vector<std::string>{"第三章正文。"});
  AIGenerationService service(model, *novels_, *bibles_);
  EXPECT_EQ(service.generate_chapter("n1", 3, "夜渡"), "第三章正文。");
  ASSERT_EQ(model->prompts.size(), 1u);
  // A novel without a bible: the title line alone.
  EXPECT_EQ(model->prompts[0].system(), "你是一位专业的小说作家，正在创作《书 n1》。");
  EXPECT_EQ(model->prompts[0].user(), "请根据以下大纲创作第3章：\n\n夜渡");
}

TEST_F(AIGenerationServiceTest, FailuresAreNamed) {
  // The script is empty, so a call that reaches the model fails. The blank outline and the unknown
  // novel must therefore be refused with their own exception types.
  auto model = std::make_shared<ScriptedAnalysisModel>(std::vector<std::string>{});
  AIGenerationService service(model, *novels_, *bibles_);
  EXPECT_THROW(service.generate_chapter("n1", 1, "  "), std::invalid_argument);
  EXPECT_THROW(service.generate_chapter("missing", 1, "纲"), domain::EntityNotFoundError);
  try {
    service.generate_chapter("n1", 1, "纲");
    FAIL();
  } catch (const std::runtime_error& error) {
    // The model's own error text is kept inside the message shown to the user.
    EXPECT_STREQ(error.what(), "生成章节失败（script exhausted），请稍后重试");
  }
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
