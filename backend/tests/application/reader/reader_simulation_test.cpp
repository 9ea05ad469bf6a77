/*
 * Covers the simulated reader feedback on a chapter, first the rules that normalise a model's
 * reply and then the whole service with a scripted model. Loose values such as labels, text scores
 * and absent personas are turned into a report with three feedbacks, whose averages are computed
 * for the JSON form. The service tests store chapters, run one simulation and inspect either the
 * prompt or the report. Expected failures also give a full report, marked as a placeholder with an
 * error message.
 */
#include "application/reader/reader_simulation_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/analysis/analysis_fixture.h"
#include "common/text/code_points.h"
#include "domain/chapter/chapter.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"

namespace vellumor::application::reader {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(ReaderRulesTest, PersonaHookAndScoreRules) {
  // Labels are trimmed, lower-cased and mapped from Chinese. An unknown name such as "Critic" is
  // kept in lower case rather than replaced, and null becomes casual.
  const struct {
    json value;
    const char* persona;
  } kPersonaRows[] = {{nullptr, "casual"},     {"硬核", "hardcore"}, {" Casual ", "casual"},
                      {"挑刺党", "nitpicker"}, {"Critic", "critic"}, {"休闲", "casual"}};
  for (const auto& row : kPersonaRows) {
    SCOPED_TRACE(row.value.dump());
    EXPECT_EQ(reader_persona(row.value), row.persona);
  }
  // Unlike personas, an unknown hook word is not kept: it becomes medium, as null does.
  const struct {
    json value;
    const char* hook;
  } kHookRows[] = {{"S", "strong"},  {"s", "strong"},        {"强", "strong"},   {"w", "weak"},
                   {"中", "medium"}, {"gripping", "medium"}, {nullptr, "medium"}};
  for (const auto& row : kHookRows) {
    SCOPED_TRACE(row.value.dump());
    EXPECT_EQ(hook_strength(row.value), row.hook);
  }
  // Numbers are clamped to 0 to 100, numeric text is parsed, and anything else becomes the neutral
  // 50.
  const struct {
    json value;
    double score;
  } kScoreRows[] = {{130, 100.0},    {-3, 0.0},      {"很高", 50.0},
                    {nullptr, 50.0}, {"72.5", 72.5}, {61, 61.0}};
  for (const auto& row : kScoreRows) {
    SCOPED_TRACE(row.value.dump());
    EXPECT_DOUBLE_EQ(reader_score(row.value), row.score);
  }
}

TEST(ReaderRulesTest, ExcerptsKeepBothEnds) {
  std::string long_text;
  // Builds 3000, 4000 and 3000 characters of three kinds. With a limit of 6000, half goes to each
  // end, so the excerpt holds none of the middle kind. The limit counts characters, not bytes, and
  // the cut notice comes on top of it.
  for (int index = 0; index < 10000; ++index)
    long_text += index < 3000 ? "甲" : (index >= 7000 ? "丙" : "乙");
  const std::string excerpt = reader_excerpt(long_text, 6000);
  EXPECT_EQ(excerpt, std::string(text::head(long_text, 3000)) + "\n…（正文过长，已截取首尾）…\n" +
                         text::tail(long_text, 3000));
  const std::string exact = text::head(long_text, 6000);
  // The input is 6003 characters with its outer whitespace, yet it comes back whole, so trimming
  // happens before the length is compared.
  EXPECT_EQ(reader_excerpt("  " + exact + "\n", 6000), exact);
}

TEST(ReaderRulesTest, MissingPersonasAreFilledAndAveraged) {
  const ordered_json reply = {
      {"feedbacks",
       {{{"persona", "硬核"}, {"scores", {{"thrill_score", 130}, {"suspense_retention", "很高"}}}},
        {{"persona", "Casual "}, {"scores", ordered_json::object()}, {"pain_points", {"拖"}}}}},
      {"chapter_hook_strength", "强"}};
  const auto report = read_reader_reply(reply, "n1", 2);
  ASSERT_EQ(report.feedbacks.size(), 3u);
  EXPECT_EQ(report.feedbacks[0].persona, "hardcore");
  EXPECT_DOUBLE_EQ(report.feedbacks[0].scores.thrill_score, 100.0);
  EXPECT_DOUBLE_EQ(report.feedbacks[0].scores.suspense_retention, 50.0);
  // A missing churn risk defaults to 30, while the other scores default to 50.
  EXPECT_DOUBLE_EQ(report.feedbacks[0].scores.churn_risk, 30.0);
  EXPECT_EQ(report.feedbacks[1].persona, "casual");
  EXPECT_EQ(report.feedbacks[2].persona, "nitpicker");
  EXPECT_EQ(report.feedbacks[2].one_line_verdict, "（该读者视角的反馈未能生成）");
  EXPECT_EQ(report.chapter_hook_strength, "strong");
  const auto map = report_json(report);
  // The filled-in reader counts too: (100 + 50 + 50) / 3 = 66.67, rounded to one decimal.
  EXPECT_EQ(map["avg_scores"]["thrill_score"], 66.7);
  EXPECT_EQ(map["feedbacks"][2]["persona_label"], "挑刺党");

  const auto placeholder = report_json(error_placeholder("n1", 2, "章节不存在"));
  // ordered_json compares key order as well as values, so this also fixes the order of the scores.
  EXPECT_EQ(placeholder["avg_scores"], (ordered_json{{"suspense_retention", 50.0},
                                                     {"thrill_score", 50.0},
                                                     {"churn_risk", 30.0},
                                                     {"emotional_resonance", 50.0}}));
  // A feedback without a persona is rejected, whereas a persona missing from the list altogether
  // is filled in.
  EXPECT_THROW(read_reader_reply({{"feedbacks", {{{"scores", ordered_json::object()}}}}}, "n1", 2),
               std::invalid_argument);
}

class ReaderSimulationTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    chapters_ = std::make_unique<persistence::SqliteChapterRepository>(*db_);
  }
  // The title is left empty so that the prompt has to fall back to the chapter number. Tension is
  // set only when given.
  void add_chapter(int number, const std::string& content,
                   std::optional<double> tension = std::nullopt) {
    domain::Chapter chapter("ch" + std::to_string(number), domain::NovelId("n1"), number, "",
                            content);
    if (tension) chapter.update_tension_score(*tension);
    chapters_->save(chapter);
  }
  // Each call gets a new model, so prompts[0] belongs to the latest simulation. Model and client
  // are members because the prompts are read after the local service is gone. An empty list of
  // answers makes the first model call fail.
  ChapterReaderReport simulate(int number, const std::vector<std::string>& answers) {
    EXPECT_TRUE(idle());
    model_ = std::make_shared<ScriptedAnalysisModel>(answers);
    client_ = std::make_unique<llm::LLMClient>(*model_);
    // The summary callback answers for any chapter, so when the section is absent for chapter 1 it
    // was left out on purpose, not for lack of text.
    ReaderSimulationService service(
        *chapters_, *client_, [](const std::string&, int) { return std::string("上一章的摘要"); });
    return service.simulate("n1", number);
  }
  std::unique_ptr<persistence::SqliteChapterRepository> chapters_;
  std::shared_ptr<ScriptedAnalysisModel> model_;
  std::unique_ptr<llm::LLMClient> client_;
};

TEST_F(ReaderSimulationTest, ThePromptShowsTheChapterItsNeighboursAndTension) {
  add_chapter(1, "开端。", 63.5);
  add_chapter(2, "渡口。", 62.5);
  const std::string reply =
      R"({"feedbacks": [{"persona": "hardcore", "scores": {}}], "overall_readability": 70})";
  auto report = simulate(1, {reply});
  std::string prompt = model_->prompts[0].user();
  EXPECT_NE(prompt.find("标题: 第1章（第1章）"), std::string::npos);
  EXPECT_NE(prompt.find("系统张力评分: 64/100"), std::string::npos);
  EXPECT_NE(prompt.find("是否有下一章: 是"), std::string::npos);
  EXPECT_EQ(prompt.find("上一章摘要/片段:"), std::string::npos);
  EXPECT_FALSE(report.is_error_placeholder);

  report = simulate(2, {reply});
  prompt = model_->prompts[0].user();
  // 62.5 becomes 62 while 63.5 above becomes 64: halves round to the even number.
  EXPECT_NE(prompt.find("系统张力评分: 62/100"), std::string::npos);
  EXPECT_NE(prompt.find("是否有下一章: 否（本章是最新章）"), std::string::npos);
  EXPECT_NE(prompt.find("上一章摘要/片段:\n上一章的摘要"), std::string::npos);
}

TEST_F(ReaderSimulationTest, ExpectedFailuresBecomePlaceholders) {
  add_chapter(1, "  ");
  add_chapter(2, "正文。");
  struct Row {
    const char* name;
    int chapter;
    std::vector<std::string> answers;
    const char* message_start;
  };
  // The first two rows script no answers, so reaching the model would produce the "script
  // exhausted" message instead of theirs. Chapter 1 holds only spaces, which counts as empty.
  const Row kRows[] = {
      {"missing chapter", 9, {}, "章节不存在"},
      {"empty chapter", 1, {}, "章节内容为空"},
      {"model failure", 2, {}, "LLM 调用失败: logic_error: script exhausted"},
      {"no feedback",
       2,
       {R"({"feedbacks": []})"},
       "LLM 返回无有效读者反馈（响应预览: {\"feedbacks\": []}）"},
      {"invalid reply", 2, {R"({"feedbacks": [{"persona": "casual"}]})"}, "JSON 结构校验失败: "},
      {"not JSON", 2, {"无法评估"}, "LLM 返回无法解析: "},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto report = simulate(row.chapter, row.answers);
    EXPECT_TRUE(report.is_error_placeholder);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; some messages go on with details of the failure.
    EXPECT_EQ(report.error_message.rfind(row.message_start, 0), 0u) << report.error_message;
    EXPECT_EQ(report.feedbacks.size(), 3u);
  }
}

}  // namespace
}  // namespace vellumor::application::reader
