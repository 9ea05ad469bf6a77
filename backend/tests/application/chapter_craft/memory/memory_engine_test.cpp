// The memory engine over the shipped prompt library and a real database
// file: what an answer teaches, what it may not, and what survives a restart.

#include "application/chapter_craft/services/memory/memory_engine.h"

#include <future>

#include <gtest/gtest.h>

#include "application/analysis/analysis_fixture.h"
#include "domain/bible/bible.h"
#include "infrastructure/llm/provider_test_support.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/memory_engine_state_store.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

std::string beat(const std::string& id, const std::string& summary, int chapter) {
  return Json{{"beat_id", id}, {"summary", summary}, {"chapter", chapter}}.dump();
}

class MemoryEngineTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    store_ = std::make_shared<persistence::MemoryEngineStateStore>(*db_);
    bibles_ = std::make_shared<persistence::SqliteBibleRepository>(*db_);
  }

  std::unique_ptr<MemoryEngine> engine_with(std::shared_ptr<domain::LLMService> model) {
    return std::make_unique<MemoryEngine>(std::move(model), bibles_, store_, gateway_.get());
  }

  std::unique_ptr<MemoryEngine> scripted(std::vector<std::string> answers) {
    model_ = std::make_shared<ScriptedAnalysisModel>(std::move(answers));
    return engine_with(model_);
  }

  void save_bible(const std::vector<domain::bible::Character>& characters,
                  const std::vector<domain::bible::TimelineNote>& notes = {}) {
    domain::bible::Bible bible("b1", domain::NovelId("n1"));
    for (const auto& character : characters) bible.add_character(character);
    for (const auto& note : notes) bible.add_timeline_note(note);
    bibles_->save(bible);
  }

  std::shared_ptr<persistence::MemoryEngineStateStore> store_;
  std::shared_ptr<persistence::SqliteBibleRepository> bibles_;
  std::shared_ptr<ScriptedAnalysisModel> model_;
};

TEST_F(MemoryEngineTest, AnAnswerAddsOnlyWhatIsNewAndFillsTheChapter) {
  auto engine = scripted(
      {"{\"completed_beats\": [" + beat("b1", "渡口夜谈", 3) + "]}",
       "{\"completed_beats\": [" + beat("b2", "渡口夜谈", 0) + "," + beat("b3", "夜探", 0) +
           "], \"revealed_clues\": [{\"clue_id\": \"c1\", \"content\": \"船主是旧识\", "
           "\"revealed_at_chapter\": 0, \"is_still_valid\": false}]}"});
  const auto first = engine->update_from_chapter("n1", 3, "第三章正文。", "");
  EXPECT_EQ(first.new_beats, 1);
  EXPECT_TRUE(first.errors.empty()) << testing::PrintToString(first.errors);
  // A repeated summary under a new id adds nothing; chapter 0 takes this chapter.
  const auto second = engine->update_from_chapter("n1", 4, "第四章正文。", "");
  EXPECT_EQ(second.new_beats, 1);
  EXPECT_EQ(second.new_clues, 1);
  const std::string beats = engine->get_completed_beats_section("n1");
  EXPECT_NE(beats.find("   [第3章] 渡口夜谈"), std::string::npos) << beats;
  EXPECT_NE(beats.find("   [第4章] 夜探"), std::string::npos) << beats;
  // The one clue arrived overturned: stored, but not shown.
  EXPECT_EQ(engine->get_revealed_clues_section("n1"), "");
  EXPECT_EQ(engine->get_state_summary("n1")["total_clues"], 1);
  // The second prompt tells the model what is already known.
  EXPECT_NE(model_->prompts[1].user().find("- [Ch3] 渡口夜谈"), std::string::npos);
  EXPECT_DOUBLE_EQ(model_->configs[0].temperature, 0.2);
}

// A chapter read again after its saved text changed: what the earlier
// reading taught of it is replaced (and not shown to the model as known),
// other chapters' beats stay.
TEST_F(MemoryEngineTest, ReadingAChapterAgainReplacesWhatItTaught) {
  auto engine = scripted(
      {"{\"completed_beats\": [" + beat("b1", "渡口夜谈", 2) + "]}",
       "{\"completed_beats\": [" + beat("b2", "渡口夜谈后的争执", 3) +
           "], \"revealed_clues\": "
           "[{\"clue_id\": \"c1\", \"content\": \"船主是旧识\", \"revealed_at_chapter\": 3}]}",
       "{\"completed_beats\": [" + beat("b3", "渡口密谈", 3) + "]}"});
  engine->update_from_chapter("n1", 2, "第二章正文。", "");
  engine->update_from_chapter("n1", 3, "第三章初稿。", "");
  const auto again = engine->update_from_chapter("n1", 3, "第三章改稿。", "");
  EXPECT_TRUE(again.errors.empty()) << testing::PrintToString(again.errors);
  EXPECT_EQ(again.new_beats, 1);
  const std::string beats = engine->get_completed_beats_section("n1");
  EXPECT_NE(beats.find("   [第2章] 渡口夜谈"), std::string::npos) << beats;
  EXPECT_NE(beats.find("   [第3章] 渡口密谈"), std::string::npos) << beats;
  EXPECT_EQ(beats.find("争执"), std::string::npos) << beats;
  EXPECT_EQ(engine->get_revealed_clues_section("n1"), "");
  EXPECT_EQ(model_->prompts[2].user().find("争执"), std::string::npos);
  EXPECT_NE(model_->prompts[2].user().find("- [Ch2] 渡口夜谈"), std::string::npos);
  // The stored row follows too: a second engine reads the same.
  auto restarted = scripted({});
  EXPECT_EQ(restarted->get_completed_beats_section("n1"), beats);
}

// Two engines over one store stand for the desk's and the worker's processes:
// a beat one learns reaches the other's next context, though the other had
// already read (and cached) the book before.
TEST_F(MemoryEngineTest, AnEngineSeesWhatAnotherProcessStoredSinceItsLastRead) {
  auto reader = scripted({});
  EXPECT_EQ(reader->get_completed_beats_section("n1"), "");
  auto writer = scripted({"{\"completed_beats\": [" + beat("b1", "渡口夜谈", 2) + "]}"});
  ASSERT_TRUE(writer->update_from_chapter("n1", 2, "第二章正文。", "").errors.empty());
  EXPECT_NE(reader->get_completed_beats_section("n1").find("   [第2章] 渡口夜谈"),
            std::string::npos);
  EXPECT_EQ(reader->get_state_summary("n1")["last_updated_chapter"], 2);
}

// A model that keeps its answer until the test lets it go, standing for a
// slow model call during which another update completes.
class HeldModel : public domain::LLMService {
 public:
  explicit HeldModel(std::string answer) : answer_(std::move(answer)) {}
  domain::GenerationResult generate(const domain::Prompt&,
                                    const domain::GenerationConfig&) override {
    asked.set_value();
    released_.get_future().wait();
    return domain::GenerationResult(answer_, domain::TokenUsage(1, 1));
  }
  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink&) override {
    throw std::logic_error("not streamed");
  }
  void release() { released_.set_value(); }

  std::promise<void> asked;

 private:
  std::string answer_;
  std::promise<void> released_;
};

// Two engines on one database file, each with its own handle (the desk's and
// the worker's process): an update whose model answers late keeps what the
// other stored meanwhile, and the mark of the last chapter read never goes
// back, neither then nor when an earlier chapter is read again.
TEST_F(MemoryEngineTest, OverlappingUpdatesKeepEachOthersLearning) {
  persistence::DatabaseConnection other_handle(db_->db_path());
  auto held =
      std::make_shared<HeldModel>("{\"completed_beats\": [" + beat("b4", "渡口夜谈", 4) +
                                  "], \"revealed_clues\": [{\"clue_id\": \"c4\", \"content\": "
                                  "\"船主是旧识\", \"revealed_at_chapter\": 4}]}");
  MemoryEngine desk(held, bibles_,
                    std::make_shared<persistence::MemoryEngineStateStore>(other_handle),
                    gateway_.get());
  std::future<MemoryUpdateResult> late = std::async(
      std::launch::async, [&] { return desk.update_from_chapter("n1", 4, "第四章正文。", ""); });
  held->asked.get_future().wait();

  auto worker = scripted({"{\"completed_beats\": [" + beat("b5", "江心遇伏", 5) + "]}",
                          "{\"completed_beats\": [" + beat("b3", "夜半启程", 3) + "]}"});
  ASSERT_TRUE(worker->update_from_chapter("n1", 5, "第五章正文。", "").errors.empty());
  held->release();
  const MemoryUpdateResult result = late.get();
  EXPECT_TRUE(result.errors.empty()) << testing::PrintToString(result.errors);
  EXPECT_EQ(result.new_beats, 1);
  ASSERT_TRUE(worker->update_from_chapter("n1", 3, "第三章正文。", "").errors.empty());

  auto restarted = scripted({});
  const std::string beats = restarted->get_completed_beats_section("n1");
  for (const char* line : {"   [第3章] 夜半启程", "   [第4章] 渡口夜谈", "   [第5章] 江心遇伏"}) {
    EXPECT_NE(beats.find(line), std::string::npos) << line << "\n" << beats;
  }
  EXPECT_NE(restarted->get_revealed_clues_section("n1").find("船主是旧识"), std::string::npos);
  EXPECT_EQ(restarted->get_state_summary("n1")["last_updated_chapter"], 5);
  EXPECT_EQ(store_->load("n1")->last_updated_chapter, 5);
}

TEST_F(MemoryEngineTest, AnswersOutsideTheDeltaChangeNothing) {
  std::string many = "{\"completed_beats\": [";
  for (int i = 0; i < 51; ++i)
    many += (i ? "," : "") + beat("b" + std::to_string(i), "事" + std::to_string(i), 1);
  many += "]}";
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"extra key", "{\"completed_beats\": [], \"summary\": \"本章\"}"},
      {"51 beats", many},
      {"no object", "这一章没有需要记住的内容"},
  };
  for (const auto& item : cases) {
    auto engine = scripted({item.answer});
    const auto result = engine->update_from_chapter("n1", 1, "正文。", "");
    ASSERT_FALSE(result.errors.empty()) << item.name;
    if (std::string(item.name) != "no object") {
      EXPECT_EQ(result.errors[0].rfind("Contract 校验失败: ", 0), 0u) << result.errors[0];
    }
    EXPECT_EQ(result.new_beats, 0) << item.name;
    EXPECT_FALSE(store_->load("n1")) << item.name;
  }
}

TEST_F(MemoryEngineTest, ContractErrorsOfTheCallStoreNothing) {
  auto engine = scripted({});
  for (const auto& [chapter, content] :
       std::vector<std::pair<int, std::string>>{{0, "正文。"}, {2, ""}}) {
    const auto result = engine->update_from_chapter("n1", chapter, content, "");
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("MemoryEngine 提示词渲染失败: ", 0), 0u) << result.errors[0];
  }
  EXPECT_TRUE(model_->prompts.empty());
  EXPECT_FALSE(store_->load("n1"));
}

// Keyless: the mock answers an empty delta, so nothing is learned.
TEST_F(MemoryEngineTest, KeylessUpdateLearnsNothing) {
  auto engine = engine_with(std::make_shared<llm::MockProvider>());
  const auto result = engine->update_from_chapter("n1", 1, "林舟夜探渡口。", "");
  EXPECT_TRUE(result.errors.empty()) << testing::PrintToString(result.errors);
  EXPECT_EQ(result.new_beats + result.new_clues + result.violations, 0);
  EXPECT_EQ(engine->get_completed_beats_section("n1"), "");
}

TEST_F(MemoryEngineTest, ADeltaFromAModelOverTheWireSurvivesARestart) {
  llm::test::FakeModelServer server;
  server.on("POST", "/v1/chat/completions",
            {llm::test::Reply::json(llm::test::wire::chat_answer(
                "```json\n{\"completed_beats\": [" + beat("meet", "林舟在渡口遇见沈雁", 2) +
                "], \"revealed_clues\": [{\"clue_id\": \"ferry\", \"content\": \"渡口夜里不点灯\", "
                "\"revealed_at_chapter\": 2, \"category\": \"other\"}], \"fact_violations\": "
                "[{\"violation_type\": \"character_drift\", \"description\": "
                "\"林舟忽然健谈\"}]}\n```"))});
  llm::Settings settings = llm::test::settings_for(server);
  settings.use_legacy_chat_completions = true;
  const auto result = engine_with(std::make_shared<llm::OpenAIProvider>(settings))
                          ->update_from_chapter("n1", 2, "林舟夜探渡口。", "");
  EXPECT_TRUE(result.errors.empty()) << testing::PrintToString(result.errors);
  EXPECT_EQ(result.violations, 1);

  auto restarted = engine_with(nullptr);
  EXPECT_NE(restarted->get_completed_beats_section("n1").find("[第2章] 林舟在渡口遇见沈雁"),
            std::string::npos);
  EXPECT_NE(restarted->get_revealed_clues_section("n1").find("   [信息] [第2章] 渡口夜里不点灯"),
            std::string::npos);
  const auto summary = restarted->get_state_summary("n1");
  EXPECT_EQ(summary["last_updated_chapter"], 2);
  EXPECT_EQ(summary["total_violations"], 1);
}

// The writer refuses the row: the update says so, and the stored row stays.
TEST_F(MemoryEngineTest, AFailingWriteIsReportedAndLeavesTheRow) {
  store_->save("n1", "{\"completed_beats\": []}", 1);
  db_->get_connection().execute(
      "CREATE TRIGGER refuse_memory BEFORE UPDATE ON memory_engine_state BEGIN SELECT RAISE(ABORT, "
      "'disk says no'); END");
  db_->get_connection().commit();
  auto engine = scripted({"{\"completed_beats\": [" + beat("b1", "夜谈", 2) + "]}"});
  const auto result = engine->update_from_chapter("n1", 2, "正文。", "");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_NE(result.errors[0].find("disk says no"), std::string::npos) << result.errors[0];
  EXPECT_EQ(store_->load("n1")->last_updated_chapter, 1);
  // This process keeps what the answer taught while the row stays as it was,
  // though only a few books' states stay cached and many were read since.
  for (int other = 2; other <= 9; ++other)
    engine->get_completed_beats_section("n" + std::to_string(other));
  EXPECT_NE(engine->get_completed_beats_section("n1").find("夜谈"), std::string::npos);
}

// Only a few books' states stay cached: a book read again after many others
// reads its stored state, and what another process stored since.
TEST_F(MemoryEngineTest, ABookReadAfterManyOthersReadsItsStoredState) {
  auto engine = scripted({"{\"completed_beats\": [" + beat("b1", "渡口夜谈", 2) + "]}"});
  ASSERT_TRUE(engine->update_from_chapter("n1", 2, "第二章正文。", "").errors.empty());
  for (int other = 2; other <= 9; ++other)
    engine->get_completed_beats_section("n" + std::to_string(other));
  EXPECT_NE(engine->get_completed_beats_section("n1").find("   [第2章] 渡口夜谈"),
            std::string::npos);
  store_->save("n1", "{\"completed_beats\": [" + beat("b9", "江心对峙", 5) + "]}", 5);
  for (int other = 2; other <= 9; ++other)
    engine->get_completed_beats_section("n" + std::to_string(other));
  const std::string beats = engine->get_completed_beats_section("n1");
  EXPECT_NE(beats.find("   [第5章] 江心对峙"), std::string::npos) << beats;
  EXPECT_EQ(engine->get_state_summary("n1")["last_updated_chapter"], 5);
}

TEST_F(MemoryEngineTest, FactLockNamesTheCastTheDeadAndTheTimeline) {
  EXPECT_EQ(engine_with(nullptr)->build_fact_lock_section("n1", 1), "");
  domain::bible::Character living(domain::CharacterId("c1"), "林舟", "主角，船夫");
  domain::bible::Character dead(domain::CharacterId("c2"), "老周",
                                "林舟的师父，已故多年，葬在渡口旁");
  save_bible({living, dead}, {domain::bible::TimelineNote("t1", "渡口失火", "十年前")});
  const std::string lock = engine_with(nullptr)->build_fact_lock_section("n1", 1);
  EXPECT_NE(lock.find("   允许: 林舟, 老周"), std::string::npos) << lock;
  EXPECT_NE(lock.find("   禁止: 老周() - 林舟的师父，已故多年，葬在渡口旁（死于未知时间）"),
            std::string::npos)
      << lock;
  EXPECT_EQ(lock.find("禁止: 林舟"), std::string::npos);
  EXPECT_NE(lock.find("   [十年前] 渡口失火"), std::string::npos) << lock;
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
