// The scene analysis and context retrieval routes on the real program: the
// keyless answers, a scripted model answer on loopback, and the bad inputs.

#include <fake_model_server/fake_model_server.h>
#include <fake_model_server/wire.h>

#include <filesystem>

#include "infrastructure/persistence/database/sqlite_connection.h"
#include "model_http_fixture.h"

namespace {

using nlohmann::ordered_json;

// Both paths are fixed to the book n1, which the keyless suite creates before its first test.
constexpr const char* kAnalyze = "/api/v1/novels/n1/scene-director/analyze";
constexpr const char* kRetrieve = "/api/v1/novels/n1/context/retrieve";

// The order matters here: the list is compared with the keys in the order the answer sends them.
const std::vector<std::string> kAnalysisKeys = {
    "characters",      "locations", "action_types",      "trigger_keywords",
    "emotional_state", "pov",       "performance_notes", "action_transition_graph"};

// Works on ordered_json, which keeps the keys as they were sent. The plain json type would sort
// them and the order checks would lose their meaning.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ContextRoutesKeylessTest : public ManuscriptHttpTest {
 protected:
  // This static function hides the base's one, and the test framework calls just this one for the
  // suite. The base must therefore be called by hand, and before create_novel, which needs the
  // program it sets up. The book is then shared by all tests of the suite.
  static void SetUpTestSuite() {
    ManuscriptHttpTest::SetUpTestSuite();
    create_novel("n1");
  }
};

// A preview of a book that does not exist is refused, and reading it leaves
// no storage behind (no vector collection named after the unknown id).
TEST_F(ContextRoutesKeylessTest, AnUnknownBookIsNotFoundAndGetsNoStorage) {
  const auto answer = call("POST", "/api/v1/novels/n-ghost/context/retrieve",
                           ordered_json{{"chapter_number", 3}, {"outline", "林舟渡江。"}});
  EXPECT_EQ(answer.status, 404) << answer.body.dump();
  EXPECT_EQ(answer.body["detail"], "小说不存在: n-ghost");
  const auto vectors = backend_->data_dir() / "vectors";
  // The folder may not exist when nothing has been indexed yet, and directory_iterator throws on a
  // missing path.
  if (std::filesystem::exists(vectors)) {
    for (const auto& entry : std::filesystem::directory_iterator(vectors)) {
      // The id is searched for with its hyphen and then with an underscore, so a folder name that
      // swaps the one for the other is caught as well.
      EXPECT_EQ(entry.path().filename().string().find("n-ghost"), std::string::npos)
          << entry.path();
      EXPECT_EQ(entry.path().filename().string().find("n_ghost"), std::string::npos)
          << entry.path();
    }
  }
}

// An existing book never indexed: its preview reads, and creates no collection.
TEST_F(ContextRoutesKeylessTest, APreviewCreatesNoVectorCollection) {
  create_novel("n-unindexed");
  const auto answer = call("POST", "/api/v1/novels/n-unindexed/context/retrieve",
                           ordered_json{{"chapter_number", 1}, {"outline", "林舟渡江。"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const auto vectors = backend_->data_dir() / "vectors";
  if (std::filesystem::exists(vectors)) {
    for (const auto& entry : std::filesystem::directory_iterator(vectors)) {
      // The id is searched without its "n-" prefix, so the match does not depend on how the hyphen
      // is written in a folder name.
      EXPECT_EQ(entry.path().filename().string().find("unindexed"), std::string::npos)
          << entry.path();
    }
  }
}

// Chapter 1 of a book nobody planned: the life-cycle directive counts 100
// chapters, and the behaviour protocol stands in layer 1.
TEST_F(ContextRoutesKeylessTest, RetrievalAnswersTheLayersAndTheirTokens) {
  const auto answer =
      call("POST", kRetrieve, ordered_json{{"chapter_number", 1}, {"outline", "主角抵达港口。"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const std::string layer1 = answer.body["layer1"]["content"];
  // The 1% is chapter 1 of the assumed 100. The phase shown as "opening" belongs to that same
  // position in the book.
  for (const char* expected :
       {"=== ⏳生命周期行为准则(SANDGLASS) ===", "全局进度：第 1 章 / 约 100 章 (1%)",
        "当前阶段：opening", "=== ANTI-AI 行为协议(ANTI_AI_PROTOCOL) ==="}) {
    EXPECT_NE(layer1.find(expected), std::string::npos) << expected << "\n" << layer1;
  }
  EXPECT_EQ(keys_of(answer.body),
            (std::vector<std::string>{"layer1", "layer2", "layer3", "token_usage"}));
  const auto& usage = answer.body["token_usage"];
  EXPECT_EQ(keys_of(usage),
            (std::vector<std::string>{"layer1", "layer2", "layer3", "total", "limit"}));
  EXPECT_GT(usage["layer1"].get<int>(), 0);
  EXPECT_EQ(usage["layer3"], 0);
  // Layer 3 is left out of the sum because it was just checked to be 0; a test with text in that
  // layer would have to add it.
  EXPECT_EQ(usage["total"], usage["layer1"].get<int>() + usage["layer2"].get<int>());
  // The limit that applies when the request gives no max_tokens.
  EXPECT_EQ(usage["limit"], 35000);
  EXPECT_EQ(answer.body["layer3"]["content"], "");

  // A given max_tokens replaces that default. 4096 is the smallest value accepted, since the
  // bad-input test has 4095 refused.
  const auto wider = call(
      "POST", kRetrieve,
      ordered_json{{"chapter_number", 1}, {"outline", "主角抵达港口。"}, {"max_tokens", 4096}});
  ASSERT_EQ(wider.status, 200) << wider.body.dump();
  EXPECT_EQ(wider.body["token_usage"]["limit"], 4096);
}

TEST_F(ContextRoutesKeylessTest, KeylessAnalysisIsEmptyWithTheEightKeys) {
  const auto answer =
      call("POST", kAnalyze, ordered_json{{"chapter_number", 3}, {"outline", "两人在码头争吵。"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // All eight keys must be there even when no model answered, so a page can read them without
  // asking whether they exist. Lists come back empty and the graph comes back as null.
  EXPECT_EQ(keys_of(answer.body), kAnalysisKeys);
  EXPECT_EQ(answer.body["characters"], ordered_json::array());
  EXPECT_EQ(answer.body["action_transition_graph"], nullptr);
}

TEST_F(ContextRoutesKeylessTest, BadInputsAreRefusedWithTheField) {
  struct Case {
    const char* path;
    ordered_json body;
    const char* field;
  };
  // A number where a list is expected. It is used to check that the error names the inner key,
  // body.scene_director_result.characters, while a result that is no object at all is reported at
  // body.scene_director_result.
  const ordered_json analysis_shape_error = {{"characters", 5}};
  // Blank outlines are tried as spaces, as an empty string and with a line break. 1.5 must be
  // refused and not cut to chapter 1. For max_tokens, 4095 is one below the accepted 4096, and
  // 120001 tries the upper side.
  const Case kCases[] = {
      {kAnalyze, {{"outline", "大纲"}}, "body.chapter_number"},
      {kAnalyze, {{"chapter_number", 0}, {"outline", "大纲"}}, "body.chapter_number"},
      {kAnalyze, {{"chapter_number", 1.5}, {"outline", "大纲"}}, "body.chapter_number"},
      {kAnalyze, {{"chapter_number", 1}, {"outline", "   "}}, "body.outline"},
      {kAnalyze, {{"chapter_number", 1}, {"outline", ""}}, "body.outline"},
      {kRetrieve, {{"outline", "大纲"}}, "body.chapter_number"},
      {kRetrieve, {{"chapter_number", 1}, {"outline", " \n "}}, "body.outline"},
      {kRetrieve,
       {{"chapter_number", 1}, {"outline", "大纲"}, {"max_tokens", 4095}},
       "body.max_tokens"},
      {kRetrieve,
       {{"chapter_number", 1}, {"outline", "大纲"}, {"max_tokens", 120001}},
       "body.max_tokens"},
      {kRetrieve,
       {{"chapter_number", 1}, {"outline", "大纲"}, {"scene_director_result", "导演"}},
       "body.scene_director_result"},
      {kRetrieve,
       {{"chapter_number", 1},
        {"outline", "大纲"},
        {"scene_director_result", analysis_shape_error}},
       "body.scene_director_result.characters"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.path + std::string(" ") + row.body.dump());
    expect_refusal(call("POST", row.path, row.body), 422, row.field);
  }
  // Sent once more on its own, because the table checks the field while this one checks the
  // sentence the author reads.
  const auto blank = call("POST", kAnalyze, ordered_json{{"chapter_number", 1}, {"outline", "  "}});
  EXPECT_EQ(blank.body["details"][0]["message"], "Value error, 本章章纲为空，请先填写章纲再分析");
}

// A given analysis steers the bible slice; an empty bible adds nothing.
TEST_F(ContextRoutesKeylessTest, RetrievalTakesAGivenAnalysis) {
  const ordered_json analysis = {{"characters", {"阿青"}}, {"trigger_keywords", {"港口"}}};
  // Nothing is stored for 阿青 or 港口, so the analysis must be accepted without adding text. The
  // exact text of layer 2 expected below holds while n1 has no chapters, so no test of this suite
  // may add one to it.
  const auto answer =
      call("POST", kRetrieve,
           ordered_json{
               {"chapter_number", 2}, {"outline", "大纲"}, {"scene_director_result", analysis}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // A book without chapters: the recent-chapter slot holds its heading alone.
  EXPECT_EQ(answer.body["layer2"]["content"], "=== 最近章节 ===\n【最近章节】");
}

// A book with its own state: every slot draws on it, and the author's
// instruction for the chapter leads the editor's note. The character kernel
// plans the cast here, so the anchors are checked by their heading only.
TEST_F(ContextRoutesKeylessTest, RetrievalDrawsEverySlotFromTheBook) {
  create_novel("n-ctx",
               {{"premise", "船夫林舟在渡口等一封迟到十年的信。"}, {"target_chapters", 10}});
  // Chapter 1 goes first because numbers have to follow one another. Its text is what the
  // recent-chapter slot should quote, while chapter 2, the one being asked for, is left blank.
  for (int number : {1, 2}) {
    const auto saved =
        call("POST", "/api/v1/novels/n-ctx/chapters",
             ordered_json{{"chapter_id", "n-ctx-c" + std::to_string(number)},
                          {"number", number},
                          {"title", "第" + std::to_string(number) + "章"},
                          {"content", number == 1 ? "林舟在渡口等了一夜，灯一直没灭。" : " "}});
    ASSERT_EQ(saved.status, 201) << saved.body.dump();
  }
  // The hint is set on chapter 2, the same chapter the retrieval asks for further down.
  ASSERT_EQ(call("PATCH", "/api/v1/novels/n-ctx/chapters/2/hint",
                 ordered_json{{"generation_hint", "多写对话"}})
                .status,
            200);
  {
    const auto bible = call("POST", "/api/v1/bible/novels/n-ctx/bible",
                            ordered_json{{"bible_id", "n-ctx-bible"}, {"novel_id", "n-ctx"}});
    ASSERT_EQ(bible.status / 100, 2) << bible.status << " " << bible.body.dump();
  }
  const auto added =
      call("POST", "/api/v1/bible/novels/n-ctx/bible/characters",
           ordered_json{{"character_id", "c1"}, {"name", "林舟"}, {"description", "主角，老船夫"}});
  ASSERT_EQ(added.status / 100, 2) << added.body.dump();
  ASSERT_EQ(call("POST", "/api/v1/novels/n-ctx/worldbuilding").status, 200);
  const auto world = call(
      "PUT", "/api/v1/novels/n-ctx/worldbuilding",
      ordered_json{
          {"core_rules",
           {{"power_system", "渡口的人靠水性吃饭，没有任何超凡的力量，一切都要靠手艺和胆量。"}}}});
  ASSERT_EQ(world.status, 200) << world.body.dump();
  {
    // The storyline, the prop and the diagnoses are written straight into the program's database.
    // The block ends the connection's life before the retrieval is requested.
    auto db = vellumor::persistence::SqliteConnection::open(
        (backend_->data_dir() / "vellumor.db").string(), 5000);
    db->execute(
        "INSERT INTO storylines (id, novel_id, storyline_type, status, estimated_chapter_start, "
        "estimated_chapter_end, "
        "name, role, chapter_weight) VALUES ('s1', 'n-ctx', 'mystery', 'active', 1, 10, "
        "'旧信之谜', 'sub', 0.5)");
    db->execute(
        "INSERT INTO unified_props (id, novel_id, name, description, attributes_json) "
        "VALUES ('p1', 'n-ctx', '旧信', '信封上有水渍', '{\"key_context\": true}')");
    // The two diagnoses differ in the resolved flag, and the resolved one is the newer. A choice
    // made by date alone would pick m2 and bring its patch into layer 1, which the check on 已解决的补丁
    // would catch.
    db->execute(
        "INSERT INTO macro_diagnosis_results (id, novel_id, status, resolved, context_patch, "
        "created_at) VALUES "
        "('m1', 'n-ctx', 'completed', 0, '林舟不可突然健谈', '2026-01-01 00:00:00'), "
        "('m2', 'n-ctx', 'completed', 1, '已解决的补丁', '2026-01-02 00:00:00')");
    // Without the commit the rows would stay invisible to the program, which reads through its own
    // connection.
    db->commit();
  }
  const auto answer = call("POST", "/api/v1/novels/n-ctx/context/retrieve",
                           ordered_json{{"chapter_number", 2}, {"outline", "林舟收到信。"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const std::string layer1 = answer.body["layer1"]["content"];
  const std::string layer2 = answer.body["layer2"]["content"];
  // One text for each source prepared above: the hint, the premise, the bible character, the world
  // rule, the storyline, the prop and the open diagnosis. The failure message names the absent
  // one.
  for (const char* expected :
       {"【作者指令】多写对话", "梗概主轴：船夫林舟在渡口等一封迟到十年的信。", "允许: 林舟",
        "【角色状态锚点】",
        "=== 世界规则 ===\n【力量体系（能力从何而来、如何进阶、上限在哪里）】渡口的人靠水性吃饭",
        "「旧信之谜」", "- 旧信（信封上有水渍）", "林舟不可突然健谈"}) {
    EXPECT_NE(layer1.find(expected), std::string::npos) << expected << "\n" << layer1;
  }
  EXPECT_EQ(layer1.find("已解决的补丁"), std::string::npos);
  EXPECT_NE(layer2.find(
                "【最近章节】\n\n第 1 章：第1章\n【章末节选，供本章开头承接】\n林舟在渡口等了一夜"),
            std::string::npos)
      << layer2;
}

// The narrative promise of the book's title and premise stands in layer 1;
// the opening hook and the opening pacing belong to the first chapters only.
TEST_F(ContextRoutesKeylessTest, RetrievalCarriesTheBooksNarrativePromise) {
  create_novel(
      "n-promise",
      {{"title", "渡口旧信"},
       {"premise",
        "船夫守着渡口。\n核心冲突：旧信揭开的身世与渡口的规矩相撞\n开篇钩子：一封迟到十年的信"},
       {"target_chapters", 40}});
  // Chapter 21 of 40 lies past the opening, so the hook must be gone there and the pacing line
  // must change from the opening to the serial one, while the core conflict stays in both.
  const struct {
    int chapter;
    bool hook;
    const char* pacing;
  } cases[] = {
      {1, true, "开篇节奏："},
      {21, false, "连载节奏："},
  };
  for (const auto& item : cases) {
    const auto answer =
        call("POST", "/api/v1/novels/n-promise/context/retrieve",
             ordered_json{{"chapter_number", item.chapter}, {"outline", "林舟收到信。"}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const std::string layer1 = answer.body["layer1"]["content"];
    // The searches below start from this position, so the same words standing earlier in layer 1,
    // for instance in a quoted premise, do not count.
    const std::size_t block = layer1.find("━━━ 叙事承诺锁（不可提前消费）━━━\n书名承诺：渡口旧信");
    // Asserted, because a search that starts at npos finds nothing, and the later checks would
    // then fail without telling why.
    ASSERT_NE(block, std::string::npos) << item.chapter << "\n" << layer1;
    EXPECT_NE(layer1.find("核心冲突：旧信揭开的身世与渡口的规矩相撞", block), std::string::npos)
        << item.chapter;
    // Compares two truth values, so one line checks that the hook is present for chapter 1 and
    // absent for chapter 21.
    EXPECT_EQ(layer1.find("开篇钩子：一封迟到十年的信", block) != std::string::npos, item.hook)
        << item.chapter;
    EXPECT_NE(layer1.find(item.pacing, block), std::string::npos) << item.chapter;
  }
}

class ContextRoutesModelTest : public ModelHttpTest {};

// A scripted reply through the model endpoint: the analysis coerces it, and
// the model was asked once with the outline under its chapter line.
TEST_F(ContextRoutesModelTest, AnalysisCoercesTheModelReply) {
  // Each value is slightly off on purpose. The single string 阿青 should become a list of one, the
  // null location should be dropped, and the number 3 should turn into "3". 紧张 should lose its
  // spaces, the blank pov should become null, and "atg" should be read as action_transition_graph.
  // The code fence around the JSON has to be stripped first.
  answer_with(
      "```json\n{\"characters\": \"阿青\", \"locations\": [\"码头\", null], \"trigger_keywords\": "
      "[\"潮汐\", 3],"
      " \"emotional_state\": \" 紧张 \", \"pov\": \"  \", \"atg\": {\"nodes\": [{\"location_id\": "
      "\"码头\","
      " \"is_entry_point\": true}], \"visit_sequence\": [\"码头\"]}}\n```");
  // Counted before the call and compared as a difference, so requests the server has already
  // recorded do not disturb the check.
  const std::size_t before = server_->requests(kChat).size();
  const auto answer =
      call("POST", kAnalyze, ordered_json{{"chapter_number", 7}, {"outline", "  夜里去码头。 "}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(keys_of(answer.body), kAnalysisKeys);
  EXPECT_EQ(answer.body["characters"], ordered_json::array({"阿青"}));
  EXPECT_EQ(answer.body["locations"], ordered_json::array({"码头"}));
  EXPECT_EQ(answer.body["trigger_keywords"], ordered_json::array({"潮汐", "3"}));
  EXPECT_EQ(answer.body["emotional_state"], "紧张");
  EXPECT_EQ(answer.body["pov"], nullptr);
  EXPECT_EQ(answer.body["action_transition_graph"]["nodes"][0]["location_id"], "码头");
  // Asserted before back() is used, and exact, so a second call to the model for one analysis
  // would fail.
  ASSERT_EQ(server_->requests(kChat).size(), before + 1);
  // The body is searched as raw JSON, where a line break is written as a backslash and an n; hence
  // the doubled backslash. The outline was sent with spaces around it and must reach the model
  // trimmed.
  EXPECT_NE(server_->requests(kChat).back().body.find("Chapter 7\\n夜里去码头。"),
            std::string::npos);
}

TEST_F(ContextRoutesModelTest, ModelFailureIsAnsweredAsAFailedAnalysis) {
  // The model endpoint now answers with a server error, so the analysis has no reply to read. This
  // must not look like the empty result of the keyless case.
  server_->on("POST", kChat, [](const vellumor::fake_model::RecordedRequest&) {
    return vellumor::fake_model::Reply::json(nlohmann::json{{"error", {{"message", "boom"}}}}, 500);
  });
  // The author gets the program's own sentence with advice on what to do next. The third argument
  // is that message here, where the bad-input tests pass a field.
  expect_refusal(call("POST", kAnalyze, ordered_json{{"chapter_number", 1}, {"outline", "大纲"}}),
                 500, "场景分析失败，请重试，或在「模型设置」中换用其他模型");
}

}  // namespace
