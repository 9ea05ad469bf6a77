#include <optional>
#include <string>
#include <vector>

#include "manuscript_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPlanning = "/api/v1/planning";

// One server-sent event: its name and its data.
struct Frame {
  std::string event;
  Json data;
};

class ContinuousPlanningRoutesTest : public ManuscriptHttpTest {
 protected:
  // A book of one part, one volume and three acts (act-{id}-1 … 3), planned
  // by the keyless mock.
  static void planned_book(const std::string& novel_id) {
    create_novel(novel_id);
    const auto planned = call("POST", "/api/v1/novels/" + novel_id + "/structure/create-default",
                              Json{{"total_chapters", 30}});
    ASSERT_EQ(planned.status, 200) << planned.body.dump();
  }

  // `count` complete rows numbered from 1, as an author would write them.
  static Json rows(int count) {
    Json chain = Json::array();
    for (int number = 1; number <= count; ++number) {
      const std::string n = std::to_string(number);
      chain.push_back({{"number", number},
                       {"title", "第" + n + "章"},
                       {"main_event", "事件" + n},
                       {"handoff_from_previous", "承" + n},
                       {"handoff_to_next", "交" + n}});
    }
    return chain;
  }

  // The whole stream once it has ended, split into frames.
  static std::vector<Frame> stream(const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", backend_->port());
    client.set_read_timeout(60, 0);
    const httplib::Result result = client.Get(path);
    std::vector<Frame> frames;
    if (!result) {
      ADD_FAILURE() << "GET " << path << ": no answer";
      return frames;
    }
    if (status) *status = result->status;
    EXPECT_EQ(result->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u) << result->body;
    std::size_t start = 0;
    const std::string& body = result->body;
    while (start < body.size()) {
      std::size_t end = body.find("\n\n", start);
      if (end == std::string::npos) end = body.size();
      const std::string block = body.substr(start, end - start);
      start = end + 2;
      Frame frame;
      std::size_t line_start = 0;
      while (line_start < block.size()) {
        std::size_t line_end = block.find('\n', line_start);
        if (line_end == std::string::npos) line_end = block.size();
        const std::string line = block.substr(line_start, line_end - line_start);
        if (line.rfind("event: ", 0) == 0) frame.event = line.substr(7);
        if (line.rfind("data: ", 0) == 0) frame.data = Json::parse(line.substr(6));
        line_start = line_end + 1;
      }
      if (!frame.event.empty()) frames.push_back(std::move(frame));
    }
    return frames;
  }
};

TEST_F(ContinuousPlanningRoutesTest, ConfirmedRowsBecomeChaptersOfTheActAndAreReadBack) {
  planned_book("conf");
  const std::string act = "act-conf-1";
  Json chain = rows(3);
  chain[0]["characters"] = Json{"c1"};
  const auto confirmed = call("POST", std::string(kPlanning) + "/acts/" + act + "/chapters/confirm", Json{{"chapters", chain}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body.dump();
  EXPECT_EQ(confirmed.body["success"], true);
  EXPECT_EQ(confirmed.body["created_chapters"], 3);
  EXPECT_EQ(confirmed.body["created_elements"], 1);
  EXPECT_EQ(confirmed.body["message"], "已写入 3 个章节（本幕旧规划已替换）");

  const auto tree = call("GET", std::string(kPlanning) + "/novels/conf/structure");
  ASSERT_EQ(tree.status, 200) << tree.body.dump();
  EXPECT_EQ(tree.body["data"]["novel_id"], "conf");
  const Json& first_act = tree.body["data"]["nodes"][0]["children"][0]["children"][0];
  EXPECT_EQ(first_act["id"], act);
  ASSERT_EQ(first_act["children"].size(), 3u);
  const std::string chapter_id = first_act["children"][0]["id"];

  const auto act_detail = call("GET", std::string(kPlanning) + "/acts/" + act);
  ASSERT_EQ(act_detail.status, 200);
  EXPECT_EQ(act_detail.body["data"]["chapter_start"], 1);
  EXPECT_EQ(act_detail.body["data"]["chapter_end"], 3);

  const auto chapter = call("GET", std::string(kPlanning) + "/chapters/" + chapter_id);
  ASSERT_EQ(chapter.status, 200) << chapter.body.dump();
  EXPECT_EQ(chapter.body["data"]["chapter"]["title"], "第1章");
  ASSERT_EQ(chapter.body["data"]["elements"].size(), 1u);
  EXPECT_EQ(chapter.body["data"]["elements"][0]["element_id"], "c1");

  // The service's own answer is passed on.
  const auto progress = call("POST", std::string(kPlanning) + "/novels/conf/continue", Json{{"current_chapter", 1}});
  ASSERT_EQ(progress.status, 200) << progress.body.dump();
  EXPECT_EQ(progress.body["success"], true);
  EXPECT_TRUE(progress.body.contains("current_act")) << progress.body.dump();
}

TEST_F(ContinuousPlanningRoutesTest, BadInputAndUnknownNodesAreRefusedWithTheirStatus) {
  planned_book("bad");
  const std::string act = std::string(kPlanning) + "/acts/act-bad-1";
  struct Row {
    const char* method;
    std::string path;
    std::optional<Json> body;
    int status;
    std::string detail_or_field;
  };
  const std::vector<Row> table = {
      {"POST", act + "/chapters/generate", Json{{"chapter_count", 2}}, 422, "body.chapter_count"},
      {"POST", act + "/chapters/generate", Json{{"chapter_count", 21}}, 422, "body.chapter_count"},
      {"POST", act + "/chapters/confirm", Json::object(), 422, "body.chapters"},
      {"POST", std::string(kPlanning) + "/novels/bad/continue", Json{{"current_chapter", 0}}, 422, "body.current_chapter"},
      {"POST", std::string(kPlanning) + "/novels/bad/macro/confirm", Json::object(), 422, "body.structure"},
      {"POST", std::string(kPlanning) + "/acts/act-none/create-next", std::nullopt, 404, "幕节点不存在"},
      {"GET", std::string(kPlanning) + "/acts/act-none", std::nullopt, 404, "幕不存在"},
      {"GET", std::string(kPlanning) + "/chapters/chapter-none", std::nullopt, 404, "章节不存在"},
      {"POST", std::string(kPlanning) + "/acts/act-none/chapters/confirm", Json{{"chapters", rows(3)}}, 404,
       "幕节点不存在: act-none"},
      {"POST", std::string(kPlanning) + "/acts/act-none/chapters/generate", Json::object(), 404,
       "幕节点不存在: act-none"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    expect_refusal(call(row.method, row.path, row.body), row.status, row.detail_or_field);
  }
  // An incomplete chain is refused before anything changes.
  Json broken = rows(3);
  broken[1].erase("main_event");
  const auto refused = call("POST", act + "/chapters/confirm", Json{{"chapters", broken}});
  EXPECT_EQ(refused.status, 404) << refused.body.dump();
  EXPECT_TRUE(call("GET", std::string(kPlanning) + "/novels/bad/structure")
                  .body["data"]["nodes"][0]["children"][0]["children"][0]["children"]
                  .empty());
}

TEST_F(ContinuousPlanningRoutesTest, TheActStreamRefusesBadCountsAndEndsEveryFailureWithOneErrorFrame) {
  planned_book("flow");
  const std::string base = std::string(kPlanning) + "/acts/act-flow-1/chapters/stream";
  for (const char* count : {"1", "21", "x"}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(call("GET", base + "?chapter_count=" + count).status, 422);
  }

  int status = 0;
  const auto missing = stream(std::string(kPlanning) + "/acts/act-none/chapters/stream", &status);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].event, "error");
  EXPECT_EQ(missing[0].data["message"], "幕节点不存在: act-none");

  // The keyless mock cannot plan an act: the stream starts, then fails once.
  const auto frames = stream(base + "?chapter_count=4", &status);
  EXPECT_EQ(status, 200);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().event, "status");
  EXPECT_EQ(frames.front().data, Json({{"phase", "start"},
                                       {"message", "正在初始化本幕章节规划…"},
                                       {"percent", 0},
                                       {"expected_chapters", 4}}));
  EXPECT_EQ(frames.back().event, "error");
  EXPECT_FALSE(frames.back().data["message"].get<std::string>().empty());
  for (std::size_t index = 1; index + 1 < frames.size(); ++index) {
    EXPECT_TRUE(frames[index].event == "status" || frames[index].event == "chunk") << frames[index].event;
  }
}

TEST_F(ContinuousPlanningRoutesTest, AMacroPlanThatWouldOrphanWrittenChaptersIsAConflict) {
  planned_book("merge");
  ASSERT_EQ(call("POST", std::string(kPlanning) + "/acts/act-merge-3/chapters/confirm", Json{{"chapters", rows(3)}}).status,
            200);
  const Json two_acts = Json::array(
      {{{"title", "第一部"}, {"volumes", {{{"title", "第一卷"}, {"acts", {{{"title", "幕一"}}, {{"title", "幕二"}}}}}}}}});
  const auto conflict = call("POST", std::string(kPlanning) + "/novels/merge/macro/confirm", Json{{"structure", two_acts}});
  ASSERT_EQ(conflict.status, 409) << conflict.body.dump();
  const Json detail = Json::parse(conflict.body["detail"].get<std::string>());
  EXPECT_EQ(detail["error"], "MERGE_CONFLICT");
  EXPECT_EQ(detail["message"], "重构导致部分已有正文的章节孤立");
  ASSERT_EQ(detail["conflicts"].size(), 1u);
  EXPECT_EQ(detail["conflicts"][0]["node_id"], "act-merge-3");

  // The same shape with the third act kept merges.
  Json three_acts = two_acts;
  three_acts[0]["volumes"][0]["acts"].push_back({{"title", "幕三"}});
  const auto merged = call("POST", std::string(kPlanning) + "/novels/merge/macro/confirm", Json{{"structure", three_acts}});
  ASSERT_EQ(merged.status, 200) << merged.body.dump();
  EXPECT_EQ(merged.body["success"], true);
  EXPECT_EQ(call("GET", std::string(kPlanning) + "/acts/act-merge-3").body["data"]["title"], "幕三");

  // A book that never planned reads as idle, with no result.
  const auto progress = call("GET", std::string(kPlanning) + "/novels/never/macro/progress");
  EXPECT_EQ(progress.body["data"]["status"], "idle");
  EXPECT_EQ(call("GET", std::string(kPlanning) + "/novels/never/macro/result").body["data"],
            Json({{"ready", false}, {"result", nullptr}, {"error", nullptr}}));
}

}  // namespace
