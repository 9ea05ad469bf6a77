/*
 * Drives the tension analyzer with scripted model replies and checks both ends of the exchange:
 * the prompt that reaches the model, and the diagnosis or error that comes back. Tests that need
 * evidence write chapters and narrative events to the fixture database first, and the analyzer
 * then reads them through repositories over that same database. The last test calls the excerpt
 * and statistics helpers directly, with no database or model.
 */
#include "application/analysis/tension_analyzer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/ai/model_failure.h"
#include "application/analysis/analysis_fixture.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"

namespace vellumor::application {
namespace {

class TensionAnalyzerTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    // The base SetUp has to come first, because both repositories are built from *db_.
    events_ = std::make_unique<persistence::SqliteNarrativeEventRepository>(*db_);
    chapters_ = std::make_unique<persistence::SqliteChapterRepository>(*db_);
  }
  void TearDown() override {
    ASSERT_TRUE(idle());
    AnalysisTest::TearDown();
  }

  // Builds a new client and analyzer for each call and asks about chapter 2 of novel n1, so
  // evidence has to be stored under that novel. The default reason is two spaces, which exercises
  // the blank case; std::nullopt exercises the absent one.
  ports::TensionDiagnosis analyze(ScriptedAnalysisModel& model,
                                  const std::optional<std::string>& reason = "  ") {
    llm::LLMClient client(model);
    TensionAnalyzerImpl analyzer(*events_, client, chapters_.get(), nullptr, gateway_.get());
    return analyzer.analyze_tension({"n1", 2, reason});
  }
  // tension_sql is pasted into the statement and must hold two SQL values, such as "-1, NULL", for
  // tension_score and plot_tension. The other values are bound as parameters.
  void add_chapter(int number, const std::string& text, const std::string& tension_sql) {
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, content, tension_score, plot_tension) VALUES "
        "(?, "
        "'n1', ?, ?, " +
            tension_sql + ")",
        nlohmann::json::array({"c" + std::to_string(number), number, text}));
    connection.commit();
    // An ASSERT in a helper leaves the helper, not the test that called it, and it needs a void
    // return type.
    ASSERT_TRUE(idle());
  }

  std::unique_ptr<persistence::SqliteNarrativeEventRepository> events_;
  std::unique_ptr<persistence::SqliteChapterRepository> chapters_;
};

// The padded diagnosis must come back trimmed, and the level "中等偏高" must be mapped to "medium".
constexpr char kGood[] =
    R"({"diagnosis": "  节奏拖沓  ", "tension_level": "中等偏高", "missing_elements": ["倒计时"], "suggestions": ["加一个期限"]})";

// The prompt carries "未提供" for a blank reason, the statistics block, and a
// stored tension that is null or -1 as "未评分" instead of failing.
TEST_F(TensionAnalyzerTest, PromptCarriesEvidenceAndUnscoredTension) {
  add_chapter(2, "雨夜。", "-1, NULL");
  events_->append_event("n1", 1, "伏笔埋下", nlohmann::json::array(), {"情绪:不安"});
  // The repeated emotion tag separates two figures below: diversity counts distinct tags and gives
  // 1, while the list of emotion types keeps both copies. Chapter 1's "情绪:不安" must not raise the
  // diversity of chapter 2.
  events_->append_event("n1", 2, "追兵逼近", nlohmann::json::array(),
                        {"冲突:追杀", "情绪:恐惧", "情绪:恐惧"});
  ASSERT_TRUE(idle());
  ScriptedAnalysisModel model({kGood});
  const ports::TensionDiagnosis diagnosis = analyze(model);
  EXPECT_EQ(diagnosis.diagnosis, "节奏拖沓");
  EXPECT_EQ(diagnosis.tension_level, "medium");
  EXPECT_EQ(diagnosis.missing_elements, std::vector<std::string>{"倒计时"});

  ASSERT_EQ(model.prompts.size(), 1u);
  const std::string& sent = model.prompts[0].user();
  EXPECT_EQ(model.prompts[0].system(), "你是一个专业的小说创作助手。");
  for (const char* piece :
       {"[System]\n", "未提供", "第2章: 追兵逼近 (标签: 冲突:追杀, 情绪:恐惧, 情绪:恐惧)",
        "- 目标章节事件数: 1", "- 上一章事件数: 1", "- 冲突标签数: 1",
        "- 情绪多样性（目标章不重复情绪标签数）: 1",
        "- 事件密度: 1.00（事件密度 = ", "- 情绪类型: 情绪:恐惧, 情绪:恐惧",
        "当前章正文摘录（可能截断）:\n雨夜。", "tension_score=未评分, plot_tension=未评分"}) {
    EXPECT_NE(sent.find(piece), std::string::npos) << piece;
  }
}

TEST_F(TensionAnalyzerTest, UnusableAnswersAreFailuresNeverVerdicts) {
  for (const char* answer : {"完全不是 JSON", R"({"diagnosis": "缺少等级"})"}) {
    SCOPED_TRACE(answer);
    ScriptedAnalysisModel model({answer});
    try {
      analyze(model, std::nullopt);
      // Without this line the test would pass when no exception is thrown at all.
      ADD_FAILURE() << "an unreadable answer came back as a diagnosis";
    } catch (const ModelFailureError& error) {
      EXPECT_EQ(error.failure().code, "MODEL_ANSWER_UNUSABLE");
      EXPECT_EQ(error.failure().message, kModelAnswerUnusable);
    }
  }
  // A level outside the expected words is still usable: the number 4 and the word "peak" both
  // become "high". The absent lists come back empty rather than making the answer fail.
  for (const char* answer : {R"({"diagnosis": "d", "tension_level": 4})",
                             R"({"diagnosis": "d", "tension_level": "peak"})"}) {
    SCOPED_TRACE(answer);
    ScriptedAnalysisModel model({answer});
    const ports::TensionDiagnosis diagnosis = analyze(model, std::nullopt);
    EXPECT_EQ(diagnosis.tension_level, "high");
    EXPECT_TRUE(diagnosis.missing_elements.empty());
  }
  // A chapter that is not stored says so.
  ScriptedAnalysisModel model({kGood});
  analyze(model);
  EXPECT_NE(model.prompts[0].user().find("库中未找到第 2 章实体，暂无正文/张力字段。"),
            std::string::npos);
  EXPECT_NE(model.prompts[0].user().find("暂无事件数据"), std::string::npos);
}

// The text has 5000 characters, of which the first 1750 and the last 1750 survive around an
// ellipsis line. The limit counts characters, not bytes, since each of these takes three bytes in
// UTF-8.
TEST(TensionAnalyzerTextTest, ExcerptKeepsHeadAndTail) {
  std::string text;
  for (int k = 0; k < 2500; ++k) text += "甲";
  for (int k = 0; k < 2500; ++k) text += "乙";
  const std::string excerpt = tension_chapter_excerpt(text);
  std::string head;
  std::string tail;
  for (int k = 0; k < 1750; ++k) {
    head += "甲";
    tail += "乙";
  }
  EXPECT_EQ(excerpt, head + "\n…\n" + tail);
  EXPECT_EQ(tension_chapter_excerpt("  短  "), "短");
  // An empty event list must give a density of 0.00.
  EXPECT_NE(tension_stats_text({}, 1).find("- 事件密度: 0.00（"), std::string::npos);
}

}  // namespace
}  // namespace vellumor::application
