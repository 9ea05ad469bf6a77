// The chapter workflow with its real checking collaborators over a real
// database file: the conflict detector, the cliche scanner, the bible and the
// memory engine (shipped prompt library, scripted model).

#include <gtest/gtest.h>

#include "application/analysis/analysis_fixture.h"
#include "application/audit/cliche_scanner.h"
#include "application/chapter_craft/dtos/conflict_detection_service.h"
#include "application/chapter_craft/services/context/context_assembler.h"
#include "application/chapter_craft/services/context/context_builder.h"
#include "application/chapter_craft/services/context/sources/book_context_sources.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "application/chapter_craft/theme/theme_integrator.h"
#include "application/ports/analysis_services.h"
#include "application/workflows/auto_novel_generation_workflow.h"
#include "application/workflows/workflow_fakes.h"
#include "domain/bible/bible.h"
#include "infrastructure/persistence/repositories/memory_engine_state_store.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"

namespace vellumor::application::workflows {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kOutline = "林羽以冰系法术封住渡口，拔剑逼退追兵。";

std::string delta_with_beat(const std::string& summary) {
  return Json{
      {"completed_beats", Json::array({Json{{"beat_id", "b1"},
                                            {"summary", summary},
                                            {"chapter", 1},
                                            {"characters_involved", Json::array({"林羽"})}}})}}
      .dump();
}

// Counts the paid state extractions; answers an empty state.
class CountingStateExtractor final : public ports::StateExtractor {
 public:
  domain::ChapterState extract_chapter_state(const std::string&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

class AutoWorkflowCollaboratorsTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    bibles_ = std::make_shared<persistence::SqliteBibleRepository>(*db_);
    store_ = std::make_shared<persistence::MemoryEngineStateStore>(*db_);
    domain::bible::Bible bible("b1", domain::NovelId("n1"));
    bible.add_character(
        domain::bible::Character(domain::CharacterId("c1"), "林羽", "少年剑客，擅长火系魔法"));
    bibles_->save(bible);
  }

  std::unique_ptr<AutoNovelGenerationWorkflow> make(std::deque<std::string> answers) {
    model_ = std::make_shared<ScriptedModel>(std::move(answers));
    memory_ =
        std::make_shared<chapter_craft::MemoryEngine>(model_, bibles_, store_, gateway_.get());
    AutoWorkflowCollaborators parts;
    parts.context_builder = builder_;
    parts.llm = model_;
    parts.bible_repository = bibles_;
    parts.conflict_detector = std::make_shared<const chapter_craft::ConflictDetectionService>();
    parts.cliche_scanner = std::make_shared<const audit::ClicheScanner>();
    parts.memory_engine = memory_;
    parts.state_extractor = extractor_;
    parts.novel_repository = novels_;
    parts.theme_integrator_factory = theme_factory_;
    // The chapter prompt takes the built-in template, which carries the fact lock.
    parts.node_texts = [](const std::string& node) -> std::pair<std::string, std::string> {
      if (node == "chapter-generation-main") return {"", ""};
      return {node + " 的系统提示", ""};
    };
    parts.render_stage = [](const std::string& node,
                            const Json& variables) -> std::pair<std::string, std::string> {
      return {node + " 的系统提示", node + "|" + variables.dump()};
    };
    return std::make_unique<AutoNovelGenerationWorkflow>(std::move(parts));
  }

  static void expect_conflict(const Json& annotations) {
    ASSERT_EQ(annotations.size(), 1u) << annotations.dump();
    EXPECT_EQ(annotations[0]["type"], "setting_conflict");
    EXPECT_EQ(annotations[0]["entity_id"], "c1");
    EXPECT_EQ(annotations[0]["expected"], "火系");
    EXPECT_EQ(annotations[0]["actual"], "冰系");
  }

  std::string next_prompt(AutoNovelGenerationWorkflow& workflow) {
    ports::ChapterPromptRequest request;
    request.novel_id = "n1";
    request.chapter_number = 2;
    request.context = "背景";
    request.outline = "第二章";
    const ports::ChapterPrompt prompt = workflow.build_chapter_prompt(request);
    return prompt.system + prompt.user;
  }

  std::shared_ptr<persistence::SqliteBibleRepository> bibles_;
  std::shared_ptr<persistence::MemoryEngineStateStore> store_;
  std::shared_ptr<InstantContextBuilder> builder_ = std::make_shared<InstantContextBuilder>();
  std::shared_ptr<ScriptedModel> model_;
  std::shared_ptr<chapter_craft::MemoryEngine> memory_;
  std::shared_ptr<CountingStateExtractor> extractor_ = std::make_shared<CountingStateExtractor>();
  std::shared_ptr<domain::NovelRepository> novels_;
  std::function<std::shared_ptr<chapter_craft::ThemeIntegrator>()> theme_factory_;
};

// The whole-chapter road hands back the generation record: the prose, the
// checks of the real collaborators, and the memory learned from the chapter
// reaches the next chapter's prompt.
TEST_F(AutoWorkflowCollaboratorsTest, GeneratedChapterCarriesTheChecksAndTeachesTheMemory) {
  auto workflow = make({"剧本", "林羽站在渡口，夜色很深。", delta_with_beat("林羽封住渡口")});
  const Json result = workflow->generate_chapter("n1", 1, kOutline, std::nullopt, false);

  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "consistency_report", "context_used",
                                            "token_count", "ghost_annotations", "style_warnings"}));
  EXPECT_EQ(result["content"], "林羽站在渡口，夜色很深。");
  EXPECT_EQ(result["token_count"], 120);
  EXPECT_NE(result["context_used"].get<std::string>().find("核心设定"), std::string::npos);
  expect_conflict(result["ghost_annotations"]);
  EXPECT_TRUE(result["style_warnings"].is_array());

  ASSERT_TRUE(store_->load("n1"));
  EXPECT_EQ(store_->load("n1")->last_updated_chapter, 1);
  EXPECT_EQ(extractor_->calls, 1);
  // The memory call saw the chapter.
  ASSERT_EQ(model_->prompts.size(), 3u);
  EXPECT_NE(model_->prompts[2].user().find("林羽站在渡口"), std::string::npos);
  const std::string next = next_prompt(*workflow);
  EXPECT_NE(next.find("林羽封住渡口"), std::string::npos) << next;
}

// The streamed road ends in "done" with the same checks but stores nothing:
// its prose is a draft until the author saves it, so neither the memory nor
// its row learn from it (the memory answer waiting in the script is never
// asked for).
TEST_F(AutoWorkflowCollaboratorsTest, StreamedChapterCarriesTheChecksAndStoresNothing) {
  // The book's target is the shortest a book can have; the prose meets its
  // length floor (170 words; a third of the target is 167).
  auto& connection = db_->get_connection();
  connection.execute("UPDATE novels SET target_words_per_chapter = ? WHERE id = 'n1'",
                     nlohmann::json::array({500}));
  connection.commit();
  novels_ = std::make_shared<persistence::SqliteNovelRepository>(*db_);
  std::string prose;
  for (int i = 0; i < 17; ++i) prose += "林羽站在渡口，夜色很深。";
  auto workflow = make({"剧本", prose, delta_with_beat("渡口夜守")});
  ports::ChapterStreamRequest request;
  request.novel_id = "n1";
  request.chapter_number = 1;
  request.outline = kOutline;
  Json done;
  workflow->generate_chapter_stream(request, [&](const Json& event) {
    if (event.value("type", "") == "done") done = event;
    return true;
  });
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["content"], prose);
  expect_conflict(done["ghost_annotations"]);
  EXPECT_EQ(model_->prompts.size(), 2u);
  EXPECT_FALSE(store_->load("n1"));
  EXPECT_EQ(memory_->get_completed_beats_section("n1"), "");
  EXPECT_EQ(extractor_->calls, 0) << "a draft's state would be thrown away: it is not paid for";
}

// One memory engine shared by a context builder's slots and the workflow
// (the engine has no model of its own; the workflow teaches it with its
// own): a beat learned after the builder already read the book reaches the
// builder's next context, with no second cache going stale.
TEST_F(AutoWorkflowCollaboratorsTest, ABeatTheWorkflowTeachesReachesTheContextOfASharedEngine) {
  auto shared =
      std::make_shared<chapter_craft::MemoryEngine>(nullptr, bibles_, store_, gateway_.get());
  chapter_craft::ContextAssemblerSources assembler_sources;
  assembler_sources.bibles = bibles_;
  chapter_craft::BookContextSourceParts sources;
  sources.bibles = bibles_;
  sources.assembler = std::make_shared<chapter_craft::ContextAssembler>(assembler_sources);
  sources.memory = shared;
  chapter_craft::ContextBuilderCollaborators builder_parts;
  builder_parts.slot_sources =
      std::make_shared<chapter_craft::BookContextSources>(std::move(sources));
  builder_parts.phase_thresholds = chapter_craft::PhaseThresholds{};
  builder_parts.anti_ai_protocol = [] { return std::string(); };
  builder_parts.registry = registry_.get();
  chapter_craft::ContextBuilder builder(std::move(builder_parts));
  const auto layer1 = [&] {
    return builder.build_structured_context("n1", 2, "第二章", 35000, std::nullopt).layer1_text;
  };
  ASSERT_EQ(layer1().find("林羽封住渡口"), std::string::npos);

  model_ =
      std::make_shared<ScriptedModel>(std::deque<std::string>{delta_with_beat("林羽封住渡口")});
  AutoWorkflowCollaborators parts;
  parts.context_builder = builder_;
  parts.llm = model_;
  parts.bible_repository = bibles_;
  parts.memory_engine = shared;
  AutoNovelGenerationWorkflow teaching(std::move(parts));
  const Json post =
      teaching.post_process_generated_chapter("n1", 1, kOutline, "林羽站在渡口。", std::nullopt);
  EXPECT_EQ(post["memory_delta"]["new_beats"], 1) << post.dump();
  EXPECT_NE(layer1().find("林羽封住渡口"), std::string::npos) << layer1();
}

// The chapter prompt carries the theme texts of its own book's genre (the
// locked genre, else the one the premise names), also when one workflow
// serves books of different genres in turn.
TEST_F(AutoWorkflowCollaboratorsTest, ChapterPromptTakesTheThemeOfItsBooksGenre) {
  auto& connection = db_->get_connection();
  connection.execute("UPDATE novels SET premise = ? WHERE id = 'n1'",
                     nlohmann::json::array({"【类型：玄幻；世界观基调：热血】\n少年入宗门。"}));
  connection.execute("INSERT INTO novels (id, title, generation_prefs_json) VALUES ('n2', '城', ?)",
                     nlohmann::json::array({R"({"locked_genre": "都市"})"}));
  connection.commit();
  novels_ = std::make_shared<persistence::SqliteNovelRepository>(*db_);
  auto agents = std::make_shared<chapter_craft::GenreThemeAgentRegistry>(
      [](const std::string& genre, const std::string& method) {
        return method == "system_persona" ? "题材人设·" + genre : std::string();
      });
  agents->auto_discover();
  theme_factory_ = [agents] { return std::make_shared<chapter_craft::ThemeIntegrator>(agents); };
  auto workflow = make({});
  const auto prompt_of = [&](const char* novel) {
    ports::ChapterPromptRequest request;
    request.novel_id = novel;
    request.chapter_number = 2;
    request.context = "背景";
    request.outline = "第二章";
    const ports::ChapterPrompt prompt = workflow->build_chapter_prompt(request);
    return prompt.system + prompt.user;
  };
  const struct {
    const char* novel;
    const char* persona;
    const char* other;
  } cases[] = {{"n1", "题材人设·xuanhuan", "题材人设·dushi"},
               {"n2", "题材人设·dushi", "题材人设·xuanhuan"},
               {"n1", "题材人设·xuanhuan", "题材人设·dushi"}};
  for (const auto& item : cases) {
    const std::string prompt = prompt_of(item.novel);
    EXPECT_NE(prompt.find(item.persona), std::string::npos) << item.novel << "\n" << prompt;
    EXPECT_EQ(prompt.find(item.other), std::string::npos) << item.novel;
  }
}

// A record the chapter cannot make fails before post-processing, so nothing
// of the chapter is remembered.
TEST_F(AutoWorkflowCollaboratorsTest, RefusedRecordsStoreNothing) {
  const struct {
    const char* name;
    std::string prose;
    int tokens;
    const char* error;
  } cases[] = {
      {"reasoning-only prose", "<think>先想一想</think>", 120,
       "生成的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型"},
      {"negative tokens", "林羽站在渡口。", -1,
       "模型返回的用量有误（令牌数为负），本次结果未被采用，请重试"},
  };
  for (const auto& item : cases) {
    builder_->structured.total = item.tokens;
    auto workflow = make({"剧本", item.prose, delta_with_beat("不该记住")});
    try {
      workflow->generate_chapter("n1", 1, kOutline, std::nullopt, false);
      ADD_FAILURE() << item.name << ": no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), item.error) << item.name;
    }
    EXPECT_EQ(model_->prompts.size(), 2u) << item.name;
    EXPECT_FALSE(store_->load("n1")) << item.name;
  }
}

// Post-processing goes on when the memory answer is refused; the refusal is
// reported in the delta, not swallowed.
TEST_F(AutoWorkflowCollaboratorsTest, RefusedMemoryAnswerShowsInTheDelta) {
  auto workflow = make({"{\"summary\": \"本章\"}"});
  const Json post =
      workflow->post_process_generated_chapter("n1", 1, kOutline, "林羽站在渡口。", std::nullopt);
  expect_conflict(post["ghost_annotations"]);
  ASSERT_TRUE(post["memory_delta"].contains("errors")) << post.dump();
  EXPECT_FALSE(post["memory_delta"]["errors"].empty());
  EXPECT_EQ(post["memory_delta"]["new_beats"], 0);
  EXPECT_FALSE(store_->load("n1"));
}

}  // namespace
}  // namespace vellumor::application::workflows
