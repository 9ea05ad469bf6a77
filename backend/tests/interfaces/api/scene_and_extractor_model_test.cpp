// The model paths of the manuscript against a model endpoint on loopback in
// the real wire format: a beat-sheet scene written from the scenes before
// it, and prop events the model finds in saved prose.

#include <fake_model_server/fake_model_server.h>
#include <fake_model_server/wire.h>
#include <algorithm>

#include <chrono>
#include <thread>

#include "common/text/code_points.h"
#include "domain/beats/beat_sheet.h"
#include "domain/structure/chapter_scene.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_scene_repository.h"
#include "model_http_fixture.h"

namespace {

using nlohmann::ordered_json;
using vellumor::fake_model::FakeModelServer;
using vellumor::fake_model::Reply;
namespace wire = vellumor::fake_model::wire;
namespace persistence = vellumor::persistence;

class ManuscriptModelTest : public ModelHttpTest {};

TEST_F(ManuscriptModelTest, SceneIsWrittenFromTheScenesBeforeIt) {
  create_novel("sc-n");
  add_chapter("sc-n", 1, "第一章。");
  {
    persistence::SqliteWritesBypass direct;
    std::vector<vellumor::domain::Scene> scenes;
    for (int i = 0; i < 3; ++i) {
      scenes.emplace_back("第" + std::to_string(i + 1) + "场", "推进", "阿青", std::nullopt, "紧张",
                          800, i);
    }
    persistence::SqliteBeatSheetRepository(db()).save(
        vellumor::domain::BeatSheet("bs-1", "sc-n-c1", scenes));
    vellumor::domain::ChapterScene first("s0", "sc-n-c1", 1, 0);
    first.content = "  第一场的正文。 ";
    persistence::SqliteChapterSceneRepository(db()).save(first);
  }
  const std::string prose = std::string("雨落长街，阿青握紧了伞柄。");
  answer_with("\n" + prose + "\n");

  auto written =
      call("POST", "/api/v1/scenes/generate",
           ordered_json{{"chapter_id", "sc-n-c1"}, {"chapter_number", 1}, {"scene_index", 1}});
  ASSERT_EQ(written.status, 200) << written.body.dump();
  EXPECT_EQ(written.body["scene_title"], "第2场");
  EXPECT_EQ(written.body["content"], prose);
  EXPECT_EQ(written.body["word_count"], 13);
  const auto sent = server_->requests(kChat).back().body;
  EXPECT_NE(sent.find("场景 1：\\n第一场的正文。"), std::string::npos) << sent.substr(0, 2000);
  // The scene director read the scene's title and goal first.
  const auto& calls = server_->requests(kChat);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[calls.size() - 2].body.find("长篇中文小说的场景导演"), std::string::npos);
  EXPECT_NE(calls[calls.size() - 2].body.find("Chapter 1\\n第2场\\n推进"), std::string::npos);

  expect_refusal(
      call("POST", "/api/v1/scenes/generate",
           ordered_json{{"chapter_id", "sc-n-c1"}, {"chapter_number", 1}, {"scene_index", 3}}),
      400, "Scene index 3 out of range (total: 3)");
  expect_refusal(
      call("POST", "/api/v1/scenes/generate",
           ordered_json{{"chapter_id", "sc-n-c1"}, {"chapter_number", 1}, {"scene_index", 2}}),
      409, "缺少前置场景正文：索引 1。请先生成并保存前置场景。");
  expect_refusal(
      call("POST", "/api/v1/scenes/generate",
           ordered_json{{"chapter_id", "nope"}, {"chapter_number", 1}, {"scene_index", 0}}),
      404, "章节“nope”还没有节拍表，请先生成节拍表后再试");
}

TEST_F(ManuscriptModelTest, ModelEventsResolveTheirActors) {
  create_novel("ex-n");
  add_chapter("ex-n", 1, "开篇。");
  auto created = call("POST", "/api/v1/novels/ex-n/props", ordered_json{{"name", "铜镜"}});
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["id"];
  answer_with(ordered_json::array(
                  {{{"prop_id", id}, {"event_type", "INTRODUCED"}, {"description", "铜镜现世"}}})
                  .dump());

  std::string prose;
  while (vellumor::text::code_point_length(prose) < 320) prose += "夜色沉沉，古镜在案上泛着幽光。";
  ASSERT_EQ(call("PUT", "/api/v1/novels/ex-n/chapters/1", ordered_json{{"content", prose}}).status,
            200);
  bool introduced = false;
  for (int i = 0; i < 100 && !introduced; ++i) {
    introduced =
        call("GET", "/api/v1/novels/ex-n/props/" + id).body["lifecycle_state"] == "INTRODUCED";
    if (!introduced) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(introduced);
  auto events = call("GET", "/api/v1/novels/ex-n/props/" + id + "/events").body;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], "AUTO_LLM");
  EXPECT_EQ(events[0]["description"], "铜镜现世");
  // The save's other steps (the memory of the stored text) ask the model too.
  const auto requests = server_->requests(kChat);
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const auto& request) {
    return request.body.find("铜镜（id=" + id + "，持有者=无）") != std::string::npos;
  }));
}

// Every save of a chapter with props asked the model for its prop events:
// a burst of saves now asks once, after the saves stop, from the newest
// text; a save that changes a few characters asks nothing, a rewrite asks.
TEST_F(ManuscriptModelTest, ABurstOfSavesAsksTheModelOnceAfterItStops) {
  answer_with("[]");
  std::string prose;
  while (vellumor::text::code_point_length(prose) < 320) prose += "夜色沉沉，古镜在案上泛着幽光。";
  // The calls of one node about this attempt's book (its texts carry the
  // attempt's mark), so that a late call about an earlier attempt's book is
  // not counted; the chapter's digest asks other nodes too.
  std::string mark;
  const auto calls_of = [&mark](const char* phrase) {
    std::size_t count = 0;
    for (const auto& request : server_->requests(kChat)) {
      count += request.body.find(phrase) != std::string::npos &&
               request.body.find(mark) != std::string::npos;
    }
    return count;
  };
  const auto asked = [&] { return calls_of("道具档案员"); };
  // Waits for the run the last save started, then a little longer for any other.
  const auto settle = [&](std::size_t before) {
    for (int i = 0; i < 100 && asked() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };

  // A burst is saves closer together than the quiet period (half a second
  // here). A machine too busy to answer a save in time breaks it in two: the
  // burst is then made again on a book of its own.
  std::string book;
  std::size_t before = 0;
  std::size_t digests_before = 0;
  for (int attempt = 1;; ++attempt) {
    book = "burst-n" + std::to_string(attempt);
    mark = "〔连存" + std::to_string(attempt) + "〕";
    create_novel(book);
    add_chapter(book, 1, "开篇。");
    ASSERT_EQ(
        call("POST", "/api/v1/novels/" + book + "/props", ordered_json{{"name", "铜镜"}}).status,
        201);
    before = asked();
    digests_before = calls_of("章末叙事同步员");
    auto longest_gap = std::chrono::steady_clock::duration::zero();
    auto last = std::chrono::steady_clock::now();
    for (int save = 0; save < 40; ++save) {
      const auto saved =
          call("PUT", "/api/v1/novels/" + book + "/chapters/1",
               ordered_json{{"content", mark + "第" + std::to_string(save) + "稿：" + prose}});
      ASSERT_EQ(saved.status, 200);
      longest_gap = std::max(longest_gap, std::chrono::steady_clock::now() - last);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      last = std::chrono::steady_clock::now();
    }
    settle(before);
    if (longest_gap < std::chrono::milliseconds(400)) break;
    ASSERT_LT(attempt, 3) << "no save burst closer together than the quiet period in three tries";
  }
  ASSERT_EQ(asked(), before + 1);
  // The whole burst is digested once, from the newest text.
  EXPECT_EQ(calls_of("章末叙事同步员"), digests_before + 1);
  std::string last_prop_request;
  for (const auto& request : server_->requests(kChat)) {
    if (request.body.find("道具档案员") != std::string::npos) last_prop_request = request.body;
  }
  EXPECT_NE(last_prop_request.find("第39稿："), std::string::npos);

  ASSERT_EQ(call("PUT", "/api/v1/novels/" + book + "/chapters/1",
                 ordered_json{{"content", mark + "第39稿。" + prose}})
                .status,
            200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  settle(before + 1);
  EXPECT_EQ(asked(), before + 1);

  ASSERT_EQ(call("PUT", "/api/v1/novels/" + book + "/chapters/1",
                 ordered_json{{"content",
                               mark + "铜镜碎成了三片，阿青把碎片收进了袖中，转身离去。" + prose}})
                .status,
            200);
  settle(before + 1);
  EXPECT_EQ(asked(), before + 2);
}

}  // namespace
