// The memory orchestrator on a real database file: the emotion ledger kept in
// the head checkpoint, updated through a real model service against the fake
// model server; the four memory layers and the budget; foreshadow steps.

#include "engine/infrastructure/memory_orchestrator.h"

#include <gtest/gtest.h>

#include "engine/infrastructure/checkpoint_store.h"
#include "engine/runtime/checkpoint_manager.h"
#include "infrastructure/llm/provider_test_support.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/prompts/builtin_prompt_fixture.h"

namespace vellumor::engine {
namespace {

using Json = nlohmann::ordered_json;
using namespace llm::test;

// Drives the orchestrator from outside: a test scripts a model reply or inserts rows, makes the
// call, then compares the returned value with what the database or the fake server recorded. The
// fixture shares one database, one fake server and one model service among its helpers, while
// orchestrators are built per use, so what one call leaves for the next has to travel through the
// database. Ledger tests that name a head create it with checkpoint() before the update; the one
// without that call covers a story that has no checkpoint yet. The budget test needs no fixture,
// since it works on texts held in memory.
std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// Two novels exist in every test, so a test can give one story rows that another story tries to
// change. The pointer handed over as prompts stays owned by the fixture, which outlives the
// orchestrators built in the test body.
class MemoryOrchestratorTest : public BuiltinPromptTest {
 protected:
  // The base set-up has to run first, because add_novel writes to the database it prepares.
  void SetUp() override {
    BuiltinPromptTest::SetUp();
    add_novel("n1");
    add_novel("n2");
    llm::Settings settings = settings_for(server_);
    // Sends requests to /v1/chat/completions, the path that answer() scripts and
    // last_user_message() reads.
    settings.use_legacy_chat_completions = true;
    model_ = std::make_shared<llm::OpenAIProvider>(settings);
  }
  // A null model is enough for tests that only assemble context, step foreshadows or restore
  // state.
  MemoryOrchestratorImpl orchestrator(std::shared_ptr<domain::LLMService> model) {
    MemoryOrchestratorParts parts;
    parts.handle = ConnectionHandle(*db_);
    parts.llm_service = std::move(model);
    parts.prompts = registry_.get();
    return MemoryOrchestratorImpl(parts);
  }
  // A string goes out as it is and other JSON is dumped to text. Dumping a string too would wrap
  // prose in quotes and turn it into valid JSON, which would spoil the unreadable-answer case.
  void answer(const Json& content) {
    server_.on("POST", "/v1/chat/completions",
               {Reply::json(wire::chat_answer(content.is_string() ? content.get<std::string>()
                                                                  : content.dump()))});
  }
  // Completes chapter 1 with empty state objects, so the new checkpoint starts with an empty
  // ledger. The returned id is the head that later assertions read.
  std::string checkpoint(const std::string& story = "n1") {
    CheckpointManager manager(std::make_shared<CheckpointStore>(*db_));
    return manager.on_chapter_completed(story, 1, Json::object(), Json::object(), Json::object(),
                                        {});
  }
  // Reads the column with plain SQL instead of asking the orchestrator, so the stored text is
  // checked on its own. The id must exist, because the row is used without a test.
  Json stored_ledger(const std::string& id) {
    auto row = db_->fetch_one("SELECT emotion_ledger FROM checkpoints WHERE id = ?",
                              nlohmann::json::array({id}));
    return Json::parse((*row)["emotion_ledger"].get<std::string>());
  }
  // Needs at least one earlier request. The user turn is taken as the last entry of the messages
  // array.
  std::string last_user_message() {
    const auto requests = server_.requests("/v1/chat/completions");
    const auto body = requests.back().json();
    return body["messages"].back()["content"].get<std::string>();
  }
  // The commit makes the rows visible to other connections, which the one-connection pool test
  // relies on.
  void run(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    db_->get_connection().execute(sql, params);
    db_->get_connection().commit();
  }

  // Declared before the model, so it is destroyed after it: members go in reverse order.
  FakeModelServer server_;
  std::shared_ptr<domain::LLMService> model_;
};

TEST_F(MemoryOrchestratorTest, LedgerUpdateLandsInTheHeadCheckpoint) {
  const std::string head = checkpoint();
  // The reply mixes the cases to be cleaned: five wounds where only the first three are
  // considered, a camel-case powerShifts key, a word where urgency expects a number, and a loop
  // that the same reply also resolves.
  answer(Json{{"wounds",
               {{{"description", "失去师父"}, {"impact", "心冷"}},
                {{"impact", "无名"}},
                {{"description", "断剑"}},
                {{"description", "第四"}},
                {{"description", "第五"}}}},
              {"powerShifts", {{{"from", "弱"}, {"to", "强"}, {"trigger", "夺印"}}}},
              {"open_loops",
               {{{"description", "玉佩来历"}, {"hint", "纹样"}, {"urgency", "high"}},
                {{"description", "黑衣人"}, {"urgency", 1.7}}}},
              {"resolved_loops", {"黑衣人"}}});
  const std::string chapter = "  " + repeat("风", 150) + "  ";
  const EmotionLedger ledger =
      orchestrator(model_).update_emotion_ledger(StoryId("n1"), 2, chapter);

  EXPECT_EQ(ledger.wounds().size(), 2u);  // three taken, one without description
  EXPECT_EQ(ledger.wounds()[1].description, "断剑");
  EXPECT_EQ(ledger.power_shifts(), (std::vector<PowerShift>{{"弱", "强", "夺印"}}));
  ASSERT_EQ(ledger.open_loops().size(), 1u);  // opened and resolved in one chapter
  // "high" is not a number, so the urgency falls back to 0.5.
  EXPECT_DOUBLE_EQ(ledger.open_loops()[0].urgency, 0.5);
  // The reply names no chapter; the 2 comes from the argument of the update.
  EXPECT_EQ(ledger.open_loops()[0].planted_chapter, 2);
  EXPECT_EQ(stored_ledger(head), ledger.to_dict());

  const auto body = server_.requests("/v1/chat/completions").back().json();
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
  // No loop was open before this call, so the prompt shows the placeholder for an empty list.
  EXPECT_NE(last_user_message().find("（无）"), std::string::npos);
  EXPECT_NE(last_user_message().find(repeat("风", 150)), std::string::npos);

  // The next chapter sees the open loop and closes it.
  answer(Json{{"resolved_loops", {"玉佩来历"}}});
  // This is a new orchestrator, so the loop it shows to the model can only have come from the
  // saved checkpoint.
  const EmotionLedger next =
      orchestrator(model_).update_emotion_ledger(StoryId("n1"), 3, repeat("雨", 120));
  EXPECT_NE(last_user_message().find("- 玉佩来历"), std::string::npos);
  EXPECT_TRUE(next.open_loops().empty());
  EXPECT_EQ(stored_ledger(head), next.to_dict());
}

TEST_F(MemoryOrchestratorTest, ShortChapterMakesNoCall) {
  const std::string head = checkpoint();
  // A ledger with content tells "returned the stored one" apart from "returned an empty one".
  const Json stored = EmotionLedger().add_boon({"重逢", "安心", 1}).to_dict();
  run("UPDATE checkpoints SET emotion_ledger = ?", nlohmann::json::array({stored.dump()}));
  // Scripted so that a call made by mistake would succeed and add a wound, which the comparison
  // below would show.
  answer(Json{{"wounds", {{{"description", "不该出现"}}}}});
  // With the four blanks around it the text has 103 characters and would pass a limit of 100;
  // trimmed it has 99. In UTF-8 those 99 take 297 bytes, so the limit has to count characters.
  const EmotionLedger ledger = orchestrator(model_).update_emotion_ledger(
      StoryId("n1"), 2, " \n" + repeat("短", 99) + "\n ");
  EXPECT_EQ(ledger.to_dict(), stored);
  EXPECT_EQ(server_.count("/v1/chat/completions"), 0u);
}

TEST_F(MemoryOrchestratorTest, UnreadableAnswersRaiseAndWriteNothing) {
  const std::string head = checkpoint();
  // The first reply is prose, the second valid JSON without a single ledger field. Both count as
  // failures, so an empty object is not read as "no change".
  for (const Json& reply : {Json("这一章没有变化"), Json::object()}) {
    SCOPED_TRACE(reply.dump());
    answer(reply);
    EXPECT_THROW(orchestrator(model_).update_emotion_ledger(StoryId("n1"), 2, repeat("风", 150)),
                 EmotionLedgerExtractionError);
    EXPECT_EQ(stored_ledger(head), Json::object());
  }
}

// A story without a checkpoint used to drop every ledger answer: nothing
// creates one while chapters are written, so the ledger never grew.
TEST_F(MemoryOrchestratorTest, FirstLedgerUpdateCreatesTheHeadCheckpointAndLaterOnesGrowIt) {
  answer(Json{{"boons", {{{"description", "得剑"}, {"value", "底气"}}}}});
  // No checkpoint() call comes before this update, so the row counted below is made by the update
  // itself.
  std::string chapter = repeat("山", 9000);
  const EmotionLedger ledger =
      orchestrator(model_).update_emotion_ledger(StoryId("n1"), 4, chapter);
  EXPECT_EQ(ledger.boons().size(), 1u);
  const std::string sent = last_user_message();
  // The two searches fix the cut exactly: 8000 characters stand directly before the marker, and a
  // run of 8001 appears nowhere.
  EXPECT_NE(sent.find(repeat("山", 8000) + "\n...(正文已截断)"), std::string::npos);
  EXPECT_EQ(sent.find(repeat("山", 8001)), std::string::npos);

  ASSERT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 1);
  const auto head = CheckpointStore(*db_).get_head("n1");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(stored_ledger(*head), ledger.to_dict());
  const auto root = CheckpointStore(*db_).load(*head);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->is_root());
  EXPECT_EQ(root->trigger_reason, "第4章完成");

  answer(Json{{"wounds", {{{"description", "断剑"}, {"impact", "失措"}}}}});
  const EmotionLedger next =
      orchestrator(model_).update_emotion_ledger(StoryId("n1"), 5, repeat("水", 150));
  // The boon from chapter 4 is still there beside the new wound: an update merges into the stored
  // ledger instead of replacing it.
  EXPECT_EQ(next.boons().size(), 1u);
  EXPECT_EQ(next.wounds().size(), 1u);
  // Still one row, so the second update rewrote the head and did not add a checkpoint.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 1);
  EXPECT_EQ(stored_ledger(*head), next.to_dict());
}

// Keyless, the ledger node gets a marked sample in its own shape, and the
// ledger keeps it like any answer.
TEST_F(MemoryOrchestratorTest, MockAnswerIsAMarkedSampleTheLedgerKeeps) {
  const std::string head = checkpoint();
  const EmotionLedger ledger = orchestrator(std::make_shared<llm::MockProvider>())
                                   .update_emotion_ledger(StoryId("n1"), 2, repeat("夜", 200));
  ASSERT_EQ(ledger.wounds().size(), 1u);
  EXPECT_NE(ledger.wounds()[0].description.find("示例"), std::string::npos);
  EXPECT_EQ(ledger.boons().size(), 1u);
  EXPECT_EQ(ledger.power_shifts().size(), 1u);
  EXPECT_TRUE(ledger.open_loops().empty());
  EXPECT_EQ(stored_ledger(head), ledger.to_dict());
}

TEST_F(MemoryOrchestratorTest, WorkingMemoryIsTheTenChaptersBefore) {
  // For chapter 15 the window is chapters 5 to 14. Chapter 14 is made 2100 characters long so that
  // the cut at 2000 per chapter falls inside the window.
  for (int number = 1; number <= 20; ++number) {
    run("INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES (?, 'n1', ?, "
        "?, ?, 'completed')",
        nlohmann::json::array(
            {"ch" + std::to_string(number), number, "题" + std::to_string(number),
             number == 14 ? repeat("长", 2100) : "正文" + std::to_string(number)}));
  }
  auto memory = orchestrator(nullptr);
  EXPECT_EQ(memory.assemble_context(StoryId("n1"), 1, TokenBudget()).t2_content, "");
  const std::string t2 = memory.assemble_context(StoryId("n1"), 15, TokenBudget()).t2_content;
  // rfind with position 0 tests for a prefix, so the text must open with chapter 5, the oldest,
  // followed by the separator and chapter 6.
  EXPECT_EQ(t2.rfind("第5章 题5\n正文5\n\n---\n\n第6章 题6", 0), 0u);
  // Chapter 14 cannot trip this search, as its heading has a 1 between 第 and 4.
  EXPECT_EQ(t2.find("第4章"), std::string::npos);
  EXPECT_NE(t2.find("第14章 题14\n" + repeat("长", 2000) + "...(截断)"), std::string::npos);
}

TEST(MemoryBudgetTest, EachLayerIsCutToItsOwnLimitAndT0Never) {
  struct Row {
    int t1_chars;
    std::size_t t3_after;
    std::size_t t2_after;
  };
  // T0, T2 and T3 start the same in both rows, so the length of T1 alone decides. With 10000
  // characters T3 loses 1500 and T2 loses 5500; with 4000 both stay whole.
  const Row rows[] = {{10000, 10500, 24500}, {4000, 12000, 30000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.t1_chars);
    ContextAssembly assembly;
    assembly.t0_content = repeat("a", 20000);
    assembly.t1_content = repeat("b", row.t1_chars);
    assembly.t2_content = repeat("c", 30000);
    assembly.t3_content = repeat("d", 12000);
    MemoryOrchestratorImpl::apply_budget_pressure(assembly, TokenBudget());
    EXPECT_EQ(assembly.t0_content.size(), 20000u);
    EXPECT_EQ(assembly.t1_content.size(), static_cast<std::size_t>(row.t1_chars));
    EXPECT_EQ(assembly.t3_content.size(), row.t3_after);
    const std::string marker = "\n...(更多章节已截断)";
    // The marker comes on top of the 24500 characters kept, counted in bytes. T3 is cut without a
    // marker, as its exact size above shows.
    EXPECT_EQ(assembly.t2_content.size(),
              row.t2_after + (row.t2_after < 30000 ? marker.size() : 0));
  }
}

// T0 and T3 hold a pooled connection while the psyche store and the echo
// recall read; with one connection in the pool a second borrow would wait
// for the first and exhaust the pool.
TEST_F(MemoryOrchestratorTest, LayersOnAOneConnectionPoolReadThroughTheHeldConnection) {
  Character character(domain::CharacterId("c1"), "林");
  character.core_belief = "守约";
  ASSERT_TRUE(CharacterPsycheEngine(ConnectionHandle(*db_)).save_character(character));
  ASSERT_TRUE(EchoRecall(ConnectionHandle(*db_)).store_sample("c1", 1, "我只信手里的剑。"));
  // Ties the character to the story.
  run("INSERT INTO story_characters (story_id, character_id, character_name) VALUES ('n1', 'c1', "
      "'林')");
  persistence::SQLiteConnectionPool pool(db_path(), 1, 0.5);
  pool.initialize();
  MemoryOrchestratorParts parts;
  parts.handle = ConnectionHandle(pool);
  MemoryOrchestratorImpl memory(parts);
  const ContextAssembly assembly = memory.assemble_context(StoryId("n1"), 6, TokenBudget());
  EXPECT_EQ(
      assembly.t0_content,
      "[角色状态锁定 - 林（第6章当前阶段）]\n当前核心信念：守约\n当前语言指纹：语言风格：default");
  EXPECT_EQ(assembly.t3_content,
            "[倒影召回] 林看着眼前的场景，内心闪过第1章的自己——那时的TA说过：「我只信手里的剑。」");
  // The total is the sum of T0 and T3 alone, so the other two layers add no tokens for this story
  // without chapters.
  EXPECT_EQ(assembly.total_tokens,
            MemoryOrchestratorImpl::estimate_tokens(assembly.t0_content) +
                MemoryOrchestratorImpl::estimate_tokens(assembly.t3_content));
  pool.close_all();
}

// A foreshadow id of another novel was changed "whatever the story".
TEST_F(MemoryOrchestratorTest, ForeshadowStepsActOnlyOnTheStorysOwnRows) {
  run("INSERT INTO foreshadows (id, novel_id, description, status) VALUES ('f1', 'n1', '玉佩', "
      "'planted'), "
      "('f2', 'n2', '旧信', 'planted')");
  auto memory = orchestrator(nullptr);
  // The row belongs to n2, so this call must leave it planted, which is checked further down.
  memory.manage_foreshadow(StoryId("n1"), "f2", "abandon");
  memory.manage_foreshadow(StoryId("n1"), "f1", "reference");
  memory.manage_foreshadow(StoryId("n1"), "f1", "awaken");
  // After this step the count is still 1 and the status still the one set by "awaken", so "bury"
  // changes neither.
  memory.manage_foreshadow(StoryId("n1"), "f1", "bury");
  EXPECT_EQ(count("SELECT reference_count FROM foreshadows WHERE id = 'f1'"), 1);
  EXPECT_EQ(db_->fetch_one("SELECT status FROM foreshadows WHERE id = 'f1'")->at("status"),
            "awakening");
  memory.manage_foreshadow(StoryId("n1"), "f1", "resolve", 9);
  // The status is part of the WHERE clause, so one query checks both the chapter and the resolved
  // state.
  EXPECT_EQ(
      count("SELECT resolved_in_chapter FROM foreshadows WHERE id = 'f1' AND status = 'resolved'"),
      9);
  EXPECT_EQ(db_->fetch_one("SELECT status FROM foreshadows WHERE id = 'f2'")->at("status"),
            "planted");

  const std::string head = checkpoint();
  // The ledger goes into the head checkpoint, so the head has to exist before this call.
  memory.restore_state(StoryId("n1"), Json::object(),
                       EmotionLedger().add_boon({"回家", "暖", 1}).to_dict(), {});
  EXPECT_EQ(stored_ledger(head)["boons"][0]["description"], "回家");
}

}  // namespace
}  // namespace vellumor::engine
