/*
 * Runs beat sheet generation against a scripted or mock model, from the answer through parsed
 * scenes to a sheet stored in the fixture's database and read back. A second path hands raw
 * answers straight to the parser and pins the exact error text for each way an answer can be
 * unusable. The other tests look at the context gathered for the prompt: which storylines lie near
 * enough to a chapter, and what is given up when the context is over its budget.
 */
#include "application/planning/beat_sheet_service.h"

#include <gtest/gtest.h>

#include <set>

#include "act_planning_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

class BeatSheetServiceTest : public ActPlanningTest {
 protected:
  void SetUp() override {
    // The base runs first because both repositories below are built on db_, which belongs to the
    // base fixture.
    ActPlanningTest::SetUp();
    beat_sheets_ = std::make_unique<persistence::SqliteBeatSheetRepository>(*db_);
    storylines_ = std::make_unique<persistence::SqliteStorylineRepository>(*db_);
  }
  // The model is the one thing that varies between tests; everything else comes from the fixture,
  // which keeps ownership of the objects behind the raw pointers. One pointer argument is null, so
  // these tests run without that collaborator.
  BeatSheetService service(domain::LLMService& llm) {
    return BeatSheetService(*beat_sheets_, *chapters_, llm, storylines_.get(), nullptr,
                            registry_.get());
  }
  std::unique_ptr<persistence::SqliteBeatSheetRepository> beat_sheets_;
  std::unique_ptr<persistence::SqliteStorylineRepository> storylines_;
};

TEST_F(BeatSheetServiceTest, ScenesTakeTheirDefaultsAndTheSheetIsStored) {
  const Json answer = {
      {"scenes",
       {{{"title", "开场"}, {"goal", "立目标"}, {"pov_character", "甲"}, {"estimated_words", 1000}},
        {{"goal", "起冲突"}, {"location", "渡口"}, {"transition_from_prev", "天黑"}},
        {{"title", "收尾"},
         {"goal", "留钩子"},
         {"pov_character", "乙"},
         {"estimated_words", 700}}}}};
  // The JSON sits inside a Markdown code fence, so the parser has to get past the fence before it
  // can read the scenes.
  script_text("```json\n" + answer.dump() + "\n```");
  auto beats = service(*model_);
  const domain::BeatSheet sheet = beats.generate_beat_sheet("chapter-x", "渡口夜谈");
  ASSERT_EQ(sheet.scenes.size(), 3u);
  // The second scene gave no title, point of view or word count. The default title carries the
  // one-based position, so index 1 becomes "场景 2".
  EXPECT_EQ(sheet.scenes[1].title, "场景 2");
  EXPECT_EQ(sheet.scenes[1].pov_character, "未知");
  EXPECT_EQ(sheet.scenes[1].estimated_words, 800);
  EXPECT_EQ(sheet.scenes[1].transition_from_prev, "天黑");
  const Json shown = beat_sheet_to_json(sheet);
  EXPECT_EQ(shown["total_scenes"], 3);
  // The defaulted scene counts in the total: 1000 + 800 + 700 = 2500.
  EXPECT_EQ(shown["total_estimated_words"], 2500);
  const std::string prompt = server_.requests("/v1/chat/completions").at(0).json().dump();
  EXPECT_NE(prompt.find("渡口夜谈"), std::string::npos);

  const auto stored = beats.get_beat_sheet("chapter-x");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id(), sheet.id());
  beats.delete_beat_sheet("chapter-x");
  EXPECT_FALSE(beats.get_beat_sheet("chapter-x"));
  // Deleting is repeatable: the sheet is already gone here, and a second delete must not throw.
  EXPECT_NO_THROW(beats.delete_beat_sheet("chapter-x"));
}

TEST_F(BeatSheetServiceTest, UnusableAnswersFailTheWholeGeneration) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"no scenes", R"({"scenes": []})",
       "模型返回的节拍表无法读取：没有生成任何场景，请重试或换用其他模型"},
      {"not JSON", "场景一：开场",
       "模型返回的节拍表无法读取：回答不是可读的 JSON，请重试，或在「模型设置」中换用其他模型"},
      {"a list", R"([{"title": "开场"}])",
       "模型返回的节拍表无法读取：回答不是一个 JSON 对象，请重试，或在「模型设置」中换用其他模型"},
      {"scenes not a list", R"({"scenes": {"title": "开场"}})",
       "模型返回的节拍表无法读取：回答里的场景（scenes）不是列表，请重试，或在「模型设置」中换用其"
       "他模型"},
      {"scene not a map", R"({"scenes": ["开场"]})",
       "模型返回的节拍表无法读取：第 1 "
       "个场景不是一条完整的记录，请重试，或在「模型设置」中换用其他模型"},
      {"scene without goal", R"({"scenes": [{"title": "开场"}]})",
       "模型返回的节拍表无法读取：场景目标不能为空，请写明这一场要达成什么"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Called on the class, so no model or database takes part. A normal return is reported by
      // ADD_FAILURE, and an exception of another type leaves the try block and fails the test as
      // well.
      BeatSheetService::parse_scenes(c.answer);
      ADD_FAILURE() << "expected a failure";
    } catch (const BeatSheetParseError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // Keyless, the scenes are marked samples in the beat sheet's shape.
  auto offline = service(mock_);
  const auto sheet = offline.generate_beat_sheet("chapter-x", "大纲");
  ASSERT_EQ(sheet.scenes.size(), 3u);
  EXPECT_EQ(sheet.scenes[0].title, "示例场景一");
  EXPECT_TRUE(beat_sheets_->exists("chapter-x"));
}

TEST_F(BeatSheetServiceTest, ContextTakesStorylinesNearTheChapter) {
  auto& connection = db_->get_connection();
  connection.execute(
      "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, ?, ?, ?, ?, "
      "?)",
      nlohmann::json::array({"c8", "n1", 8, "第八章", "", "draft"}));
  connection.commit();
  // Measured from chapter 8, the last active chapters 3, 9, 20 and 0 are 5, 1, 12 and 8 chapters
  // away. The second storyline lies ahead of the chapter and is still taken, so distance counts in
  // both directions.
  for (const auto& [name, last_active] : std::vector<std::pair<std::string, int>>{
           {"旧线", 3}, {"新线", 9}, {"远线", 20}, {"静线", 0}}) {
    domain::Storyline line(name, domain::NovelId("n1"), domain::StorylineType::kMainPlot,
                           domain::StorylineStatus::kActive, 1, 30);
    line.name = name;
    line.last_active_chapter = last_active;
    line.progress_summary = "进展";
    storylines_->save(line);
  }
  const BeatSheetContext context = service(mock_).gather_context("c8", "大纲");
  std::set<std::string> names;
  for (const auto& line : context.storylines) names.insert(line.name);
  // 3 is exactly 5 chapters away; a storyline never active is not taken.
  EXPECT_EQ(names, (std::set<std::string>{"旧线", "新线"}));
  EXPECT_NE(context.prompt_variables("大纲")["storylines_block"].get<std::string>().find(
                "- 旧线 (main_plot): 进展"),
            std::string::npos);
}

TEST(BeatSheetContextTest, BudgetCutsLocationsFirstAndNeverTheLastStoryline) {
  BeatSheetContext context;
  context.characters.push_back({"甲", "主角", ""});
  for (int i = 0; i < 3; ++i)
    context.storylines.push_back({"线" + std::to_string(i), "main_plot", std::string(600, 'x')});
  for (int i = 0; i < 3; ++i) context.locations.push_back({"地" + std::to_string(i), "描述"});
  context.locations.push_back({"地0", "重复"});
  // Three 600-letter summaries are far more than the budget allows, so the cut goes as deep as it
  // can: all the locations go, the storylines shrink from three to one, and the character stays.
  context.fit_to_budget(100);
  EXPECT_TRUE(context.locations.empty());
  EXPECT_EQ(context.storylines.size(), 1u);
  EXPECT_EQ(context.characters.size(), 1u);
}

}  // namespace
}  // namespace vellumor::application
