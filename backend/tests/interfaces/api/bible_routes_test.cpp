// The bible routes on the real program: reads that answer an empty bible,
// status, adds and their refusals, the bulk update with its Variable Hub
// mirror, and a rename carried into every store that names the character.

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/manuscript_http_fixture.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using nlohmann::ordered_json;

namespace {

class BibleRoutesTest : public ManuscriptHttpTest {
 protected:
  static std::string base(const std::string& novel_id) {
    return "/api/v1/bible/novels/" + novel_id + "/bible";
  }

  static std::string hub_value(const std::string& novel_id, const std::string& key) {
    vellumor::persistence::DatabaseConnection db((backend_->data_dir() / "vellumor.db").string(),
                                                 std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                     "backend" / "infrastructure" / "persistence" /
                                                     "database");
    auto row = db.fetch_one(
        "SELECT value_json FROM variable_values WHERE scope_key = ? AND variable_key = ? "
        "AND is_current = 1",
        nlohmann::json::array({"novel_id:" + novel_id, key}));
    return row ? (*row)["value_json"].get<std::string>() : "<none>";
  }

  // How many hits of a search hold `name` in their text. The search may
  // also answer facts that are merely similar, which never count.
  static int hits_naming(const std::string& novel_id, const std::string& query,
                         const std::string& name) {
    auto answer = call("GET", "/api/v1/novels/" + novel_id + "/knowledge/search?k=8&q=" +
                                  httplib::detail::encode_query_param(query));
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    int count = 0;
    for (const auto& hit : answer.body["hits"])
      count += hit["text"].get<std::string>().find(name) != std::string::npos;
    return count;
  }

  // Every text of the novel's facts, characters and relationships, joined:
  // what a reader of those stores could still see.
  static std::string stored_names(const std::string& novel_id) {
    // Each answer is kept: a loop over a member of a temporary answer reads
    // a destroyed value.
    std::string seen;
    const auto knowledge = call("GET", "/api/v1/novels/" + novel_id + "/knowledge").body;
    for (const auto& fact : knowledge["facts"]) {
      seen += fact["subject"].get<std::string>() + "|" + fact["object"].get<std::string>() + "|";
    }
    const auto cast = call("GET", "/api/v1/novels/" + novel_id + "/cast").body;
    for (const auto& character : cast["characters"])
      seen += character["name"].get<std::string>() + "|";
    const auto bible = call("GET", base(novel_id)).body;
    for (const auto& character : bible["characters"]) {
      for (const auto& relation : character["relationships"])
        seen += relation["target"].get<std::string>() + "|";
    }
    return seen;
  }
};

}  // namespace

// The read created the empty bible: a read stores nothing, and the book's
// first add stores the bible the read showed.
TEST_F(BibleRoutesTest, ReadAnswersAnEmptyBibleTheFirstAddStoresItAndStatusFollows) {
  create_novel("bb-read");
  auto status = call("GET", base("bb-read") + "/status");
  EXPECT_EQ(status.body, (ordered_json{{"exists", false},
                                       {"ready", false},
                                       {"novel_id", "bb-read"},
                                       {"generating", false},
                                       {"error", nullptr},
                                       {"error_stage", nullptr}}));

  auto read = call("GET", base("bb-read"));
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.body["id"], "bb-read-bible");
  EXPECT_EQ(read.body["style"], "");
  EXPECT_EQ(call("GET", base("bb-read") + "/characters").body, ordered_json::array());
  EXPECT_EQ(call("GET", base("bb-read") + "/status").body["exists"], false);

  auto added = call(
      "POST", base("bb-read") + "/locations",
      ordered_json{
          {"location_id", "l1"}, {"name", "京城"}, {"description", ""}, {"location_type", "城市"}});
  ASSERT_EQ(added.status, 200) << added.body.dump();
  EXPECT_EQ(added.body["id"], "bb-read-bible");
  EXPECT_EQ(call("GET", base("bb-read") + "/status").body["exists"], true);
  EXPECT_EQ(call("GET", base("bb-read") + "/status").body["ready"],
            false);  // locations do not count
  EXPECT_EQ(call("GET", base("bb-read")).body["locations"][0]["name"], "京城");
  // Creating it again answered 201 "created" with the old record.
  const auto again = call("POST", base("bb-read"),
                          ordered_json{{"bible_id", "bb-other"}, {"novel_id", "bb-read"}});
  EXPECT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["id"], "bb-read-bible");

  // A bulk save stores it as well.
  create_novel("bb-read-put");
  const auto put = call(
      "PUT", base("bb-read-put"),
      ordered_json{{"style_notes", {{{"id", "s1"}, {"category", "语气"}, {"content", "冷峻"}}}}});
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["id"], "bb-read-put-bible");
  EXPECT_EQ(call("GET", base("bb-read-put")).body["style"], "冷峻");
  // A refused first add stores no bible either.
  create_novel("bb-read-refused");
  EXPECT_EQ(call("POST", base("bb-read-refused") + "/locations",
                 ordered_json{{"location_id", "l2"},
                              {"name", "X"},
                              {"description", ""},
                              {"location_type", "城"},
                              {"parent_id", "ghost"}})
                .status,
            400);
  EXPECT_EQ(call("GET", base("bb-read-refused") + "/status").body["exists"], false);
  call("POST", base("bb-read") + "/characters",
       ordered_json{{"character_id", "read-c1"}, {"name", "林川"}, {"description", "少年"}});
  EXPECT_EQ(call("GET", base("bb-read") + "/status").body["ready"], true);
  EXPECT_EQ(call("GET", base("bb-read") + "/characters").body[0]["mental_state"], "NORMAL");

  auto feedback = call("GET", base("bb-read") + "/generation-feedback");
  EXPECT_EQ(feedback.body,
            (ordered_json{
                {"novel_id", "bb-read"}, {"error", nullptr}, {"stage", nullptr}, {"at", nullptr}}));
}

TEST_F(BibleRoutesTest, Refusals) {
  create_novel("bb-bad");
  call("GET", base("bb-bad"));
  call("POST", base("bb-bad") + "/characters",
       ordered_json{{"character_id", "bad-c1"}, {"name", "甲"}, {"description", ""}});

  const std::string no_book = "小说“bb-none”不存在，可能已被删除，请刷新后重试";
  expect_refusal(call("GET", base("bb-none")), 404, no_book);
  expect_refusal(call("POST", base("bb-none") + "/style-notes",
                      ordered_json{{"note_id", "s"}, {"category", "c"}, {"content", "x"}}),
                 404, no_book);
  // An id the book already uses was a 500 with the aggregate's English text.
  expect_refusal(
      call("POST", base("bb-bad") + "/characters",
           ordered_json{{"character_id", "bad-c1"}, {"name", "乙"}, {"description", ""}}),
      409, "编号“bad-c1”在本书中已被使用，请换一个编号后再保存");
  // An entry the bible's rules refuse is the request's fault, as in the bulk save below.
  expect_refusal(call("POST", base("bb-bad") + "/locations",
                      ordered_json{{"location_id", "l2"},
                                   {"name", "X"},
                                   {"description", ""},
                                   {"location_type", "城"},
                                   {"parent_id", "ghost"}}),
                 400, "上级地点“ghost”不在地点列表中，请先添加该地点或改选上级");
  expect_refusal(
      call("POST", base("bb-bad") + "/world-settings", ordered_json{{"setting_id", "w"}}), 422,
      "body.name");
  expect_refusal(
      call("PUT", base("bb-bad"),
           ordered_json{
               {"characters",
                {{{"id", "bad-c1"}, {"name", "甲"}, {"description", ""}, {"reveal_chapter", 0}}}}}),
      400, "揭示章节（reveal_chapter）须为 1 或更大的章节号，收到 0，请改为从第 1 章起的章节号");
  ordered_json cycle = {{"locations",
                         {{{"id", "a"},
                           {"name", "A"},
                           {"description", ""},
                           {"location_type", ""},
                           {"parent_id", "b"}},
                          {{"id", "b"},
                           {"name", "B"},
                           {"description", ""},
                           {"location_type", ""},
                           {"parent_id", "a"}}}}};
  expect_refusal(call("PUT", base("bb-bad"), cycle), 400,
                 "地点的上级关系构成了循环，请调整上级地点，使每个地点都能追溯到顶层");
  expect_refusal(call("PUT", base("bb-none"), ordered_json::object()), 404, no_book);
  // Nothing of the refused calls was stored.
  const auto read = call("GET", base("bb-bad"));
  ASSERT_EQ(read.status, 200) << read.body.dump();
  const ordered_json& bible = read.body;
  ASSERT_EQ(bible["characters"].size(), 1u) << bible.dump();
  EXPECT_EQ(bible["characters"][0]["name"], "甲");
  EXPECT_EQ(bible["locations"].size(), 0u);
}

TEST_F(BibleRoutesTest, BulkUpdateSavesAndMirrorsIntoTheHub) {
  create_novel("bb-put");
  call("GET", base("bb-put"));
  ordered_json body = {
      {"characters",
       {{{"id", "put-c1"},
         {"name", "林川"},
         {"description", "少年"},
         {"gender", "男"},
         {"relationships", {"苏晚", {{"target", "师父"}, {"relation", "师徒"}, {"extra", 1}}}}},
        {{"id", "put-c2"}, {"name", "苏晚"}, {"description", "药师"}}}},
      {"locations",
       {{{"id", "l1"}, {"name", "京城"}, {"description", ""}, {"location_type", "城市"}},
        {{"id", "l2"},
         {"name", "皇宫"},
         {"description", ""},
         {"location_type", "宫殿"},
         {"parent_id", "l1"}}}},
      {"style_notes", {{{"id", "s1"}, {"category", "文风公约"}, {"content", " 冷峻克制 "}}}}};
  auto put = call("PUT", base("bb-put"), body);
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["style"], "冷峻克制");
  EXPECT_EQ(put.body["characters"][0]["relationships"][0],
            (ordered_json{{"target", "苏晚"}, {"relation", ""}, {"description", ""}}));
  EXPECT_EQ(hub_value("bb-put", "worldbuilding.style"), "\"冷峻克制\"");
  EXPECT_EQ(ordered_json::parse(hub_value("bb-put", "characters.protagonist"))["name"], "林川");
  EXPECT_EQ(ordered_json::parse(hub_value("bb-put", "locations.list"))[1]["parent_id"], "l1");

  // Null keeps, empty clears; an emptied character list leaves the hub alone.
  body["characters"][0]["gender"] = nullptr;
  body["characters"][1]["description"] = "";
  auto again = call("PUT", base("bb-put"), ordered_json{{"characters", body["characters"]}});
  EXPECT_EQ(again.body["characters"][0]["gender"], "男");
  EXPECT_EQ(again.body["locations"].size(), 0u);
  call("PUT", base("bb-put"), ordered_json::object());
  EXPECT_EQ(ordered_json::parse(hub_value("bb-put", "characters.protagonist"))["name"], "林川");
}

// Keyless: the streamed generation runs end to end and stores every part;
// the background generation answers 202 at once.
TEST_F(BibleRoutesTest, KeylessGenerationStreamsAndStores) {
  create_novel("bb-gen", ordered_json{{"premise", "少年渡海寻师"}});
  httplib::Client client = backend_->client();
  client.set_read_timeout(120, 0);
  std::string events;
  auto result =
      client.Post("/api/v1/bible/novels/bb-gen/generate-stream?stage=all", "", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u);
  std::string phases;
  std::istringstream lines(result->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data: {\"phase\"", 0) == 0) {
      const auto phase = ordered_json::parse(line.substr(6))["phase"].get<std::string>();
      if (phase == "init" || phase.find("_done") != std::string::npos || phase == "knowledge")
        phases += phase + " ";
    }
  }
  EXPECT_EQ(phases, "init worldbuilding_done characters_done locations_done knowledge ");
  EXPECT_NE(result->body.find("event: done"), std::string::npos);

  const auto bible = call("GET", base("bb-gen")).body;
  EXPECT_EQ(bible["characters"].size(), 3u);
  EXPECT_EQ(bible["locations"].size(), 3u);
  EXPECT_EQ(call("GET", "/api/v1/novels/bb-gen/worldbuilding").body["schema_version"], 2);

  auto started = call("POST", "/api/v1/novels/bb-gen/bible/generate");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body["status_url"], "/api/v1/bible/novels/bb-gen/bible/status");
  expect_refusal(call("POST", "/api/v1/novels/bb-none/bible/generate"), 404, "小说不存在: bb-none");
  expect_refusal(call("POST", "/api/v1/bible/novels/bb-none/generate?stage=locations"), 404,
                 "小说不存在: bb-none");

  // An unknown stage fails in the background and shows in the feedback.
  EXPECT_EQ(call("POST", "/api/v1/bible/novels/bb-gen/generate?stage=bogus").status, 202);
  ordered_json feedback;
  for (int i = 0; i < 50 && (feedback.is_null() || feedback["error"].is_null()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feedback = call("GET", base("bb-gen") + "/generation-feedback").body;
  }
  EXPECT_EQ(feedback["error"], "未知的生成阶段：bogus");
  EXPECT_EQ(feedback["stage"], "bogus");
}

// Keyless "bible-all" got the worldbuilding answer alone and stored no cast
// and no places; it now gets the node's whole shape.
TEST_F(BibleRoutesTest, KeylessBibleAllStoresCharactersAndLocations) {
  create_novel("bb-all", ordered_json{{"premise", "少年渡海寻师"}});
  EXPECT_EQ(call("POST", "/api/v1/bible/novels/bb-all/generate?stage=all").status, 202);
  ordered_json bible;
  for (int i = 0; i < 100; ++i) {
    bible = call("GET", base("bb-all")).body;
    if (!bible["locations"].empty() && !bible["style"].is_null() &&
        !bible["style"].get<std::string>().empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(bible["characters"].size(), 3u) << bible.dump();
  EXPECT_EQ(bible["characters"][0]["name"], "示例人物甲");
  ASSERT_EQ(bible["locations"].size(), 3u);
  // The bible lists places by id, so the sample's starting point is looked up by name.
  std::vector<std::string> places;
  for (const auto& place : bible["locations"]) places.push_back(place["name"]);
  EXPECT_NE(std::find(places.begin(), places.end(), "示例起始地点"), places.end())
      << bible["locations"].dump();
  EXPECT_FALSE(bible["style"].get<std::string>().empty());
  EXPECT_TRUE(call("GET", base("bb-all") + "/generation-feedback").body["error"].is_null());
}

// A character renamed through the bulk update (the route the bible panel and
// the setup wizard both save through): the new name reaches the
// relationships, the knowledge triples, both relation graphs and the search;
// the cast coverage reads the stored chapters.
TEST_F(BibleRoutesTest, RenameReachesRelationsTriplesGraphsAndSearch) {
  create_novel("rn-book");
  call("GET", base("rn-book"));
  add_chapter("rn-book", 1, "林舟推开院门，核心人物乙在等他。");
  ordered_json characters = {
      {{"id", "rn-c1"}, {"name", "核心人物甲"}, {"description", "主角"}},
      {{"id", "rn-c2"},
       {"name", "核心人物乙"},
       {"description", "师父"},
       {"relationships", {{{"target", "核心人物甲"}, {"relation", "师徒"}}}}}};
  ASSERT_EQ(call("PUT", base("rn-book"), ordered_json{{"characters", characters}}).status, 200);
  const ordered_json facts = {{{"id", "rn-f1"},
                               {"subject", "核心人物甲"},
                               {"predicate", "是"},
                               {"object", "主角"},
                               {"entity_type", "character"}},
                              {{"id", "rn-f2"},
                               {"subject", "核心人物乙"},
                               {"predicate", "师徒"},
                               {"object", "核心人物甲"},
                               {"entity_type", "character"}}};
  ASSERT_EQ(call("PUT", "/api/v1/novels/rn-book/knowledge", ordered_json{{"facts", facts}}).status,
            200);
  // The cast graph is read once under the old name, so a kept copy would show.
  ASSERT_NE(stored_names("rn-book").find("核心人物甲"), std::string::npos);
  EXPECT_EQ(hits_naming("rn-book", "林舟", "林舟"), 0);

  // The wizard sends the other characters as it loaded them: 乙 still names 甲.
  characters[0]["name"] = "林舟";
  auto saved = call("PUT", base("rn-book"), ordered_json{{"characters", characters}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["characters"][1]["relationships"][0]["target"], "林舟");

  const std::string seen = stored_names("rn-book");
  EXPECT_EQ(seen.find("核心人物甲"), std::string::npos) << seen;
  EXPECT_NE(seen.find("林舟|主角"), std::string::npos) << seen;
  EXPECT_NE(seen.find("核心人物乙|林舟"), std::string::npos) << seen;

  // Both facts, the role and the relation, now name 林舟.
  EXPECT_EQ(hits_naming("rn-book", "林舟", "林舟"), 2);
  EXPECT_EQ(hits_naming("rn-book", "核心人物甲", "核心人物甲"), 0);

  // The coverage reads the stored chapter, which names 林舟.
  auto coverage = call("GET", "/api/v1/novels/rn-book/cast/coverage");
  ASSERT_EQ(coverage.status, 200) << coverage.body.dump();
  EXPECT_EQ(coverage.body["chapter_files_scanned"], 1);
  bool found = false;
  for (const auto& character : coverage.body["characters"]) {
    if (character["name"] != "林舟") continue;
    found = true;
    EXPECT_EQ(character["mentioned"], true);
    EXPECT_EQ(character["chapter_ids"], ordered_json::array({1}));
  }
  EXPECT_TRUE(found) << coverage.body.dump();
}

TEST_F(BibleRoutesTest, RenameLeavesOtherBooksAlone) {
  for (const std::string id : {"rn-one", "rn-two"}) {
    create_novel(id);
    call("GET", base(id));
    ASSERT_EQ(
        call("PUT", base(id),
             ordered_json{{"characters",
                           {{{"id", "same-id"}, {"name", "核心人物甲"}, {"description", ""}}}}})
            .status,
        200);
    ASSERT_EQ(call("PUT", "/api/v1/novels/" + id + "/knowledge",
                   ordered_json{{"facts",
                                 {{{"id", "f1"},
                                   {"subject", "核心人物甲"},
                                   {"predicate", "是"},
                                   {"object", "主角"}}}}})
                  .status,
              200);
  }
  ASSERT_EQ(call("PUT", base("rn-one"),
                 ordered_json{
                     {"characters", {{{"id", "same-id"}, {"name", "林舟"}, {"description", ""}}}}})
                .status,
            200);
  EXPECT_EQ(hits_naming("rn-one", "核心人物甲", "核心人物甲"), 0);
  EXPECT_EQ(hits_naming("rn-one", "林舟", "林舟"), 1);
  EXPECT_EQ(hits_naming("rn-two", "核心人物甲", "核心人物甲"), 1);
  EXPECT_EQ(hits_naming("rn-two", "林舟", "林舟"), 0);
}

namespace {

// The program with the full-disk stand-in switched on: every SQLite write
// fails as on a full disk while the marker file exists.
class FullDiskBibleRunTest : public ManuscriptHttpTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    BackendProcess::Options options;
    options.env["VELLUMOR_TEST_FULL_DISK_MARKER"] = marker().string();
    ASSERT_TRUE(backend_->start(options));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }
  static std::filesystem::path marker() { return dir_->path() / "disk-full"; }
};

}  // namespace

// On a full disk the background bible run said only "生成过程中出现内部错误":
// the author learns that the disk is full and what to do, as the write
// routes say it. The disk fills while the model is answering.
TEST_F(FullDiskBibleRunTest, ABackgroundRunOnAFullDiskSaysSoAndWhatToDo) {
  create_novel("bb-full");
  std::promise<void> disk_full;
  std::shared_future<void> filled = disk_full.get_future().share();
  const ordered_json bible_answer = {{"characters", {{{"name", "林舟"}, {"description", "剑客"}}}},
                                     {"style", "冷峻"}};
  vellumor::fake_model::FakeModelServer server;
  server.on("POST", "/v1/chat/completions",
            [filled, bible_answer](const vellumor::fake_model::RecordedRequest&) {
              filled.wait();
              return vellumor::fake_model::Reply::json(
                  vellumor::fake_model::wire::chat_answer(bible_answer.dump()));
            });
  const ordered_json profile = {{"id", "main"},
                                {"name", "主配置"},
                                {"base_url", server.base_url() + "/v1"},
                                {"api_key", "sk-test-0123456789"},
                                {"model", "fake-model"},
                                {"use_legacy_chat_completions", true}};
  ASSERT_EQ(call("PUT", "/api/v1/llm-control",
                 ordered_json{{"active_profile_id", "main"}, {"profiles", {profile}}})
                .status,
            200);
  const auto started = call("POST", "/api/v1/bible/novels/bb-full/generate");
  std::ofstream(marker()).put('x');
  disk_full.set_value();
  ASSERT_EQ(started.status, 202) << started.body.dump();
  ordered_json status;
  for (int poll = 0; poll < 600; ++poll) {
    status = call("GET", "/api/v1/bible/novels/bb-full/bible/status").body;
    if (status.value("generating", true) == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::filesystem::remove(marker());
  ASSERT_EQ(status["generating"], false) << status.dump();
  EXPECT_EQ(status["error"],
            "磁盘空间已满，本次修改未能保存。请清理磁盘空间后重试，已保存的内容不受影响。")
      << status.dump() << "\n"
      << backend_->stderr_text();
  EXPECT_EQ(call("GET", "/api/v1/bible/novels/bb-full/bible/generation-feedback").body["error"],
            status["error"]);
}
