/*
 * Drives the continuous planning routes through real HTTP calls and checks status codes, JSON
 * bodies, event streams and the structure tree they leave behind. A test creates its own book
 * under its own id, usually with a default structure, then plans, confirms and reads the result
 * back through other routes, so a pass shows stored state and not just a polite answer. JSON
 * requests go through call(); event streams go through stream(), which waits for the end and hands
 * back parsed frames in order. Plans come from the keyless mock, except in the last test, where a
 * scripted local model server supplies the answer.
 */
#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "manuscript_http_fixture.h"
#include "sse_frame.h"

namespace {

using Json = nlohmann::ordered_json;

// A plain C string, so it has to be wrapped in std::string before another literal can be added to
// it.
constexpr const char* kPlanning = "/api/v1/planning";

using Frame = vellumor::testing::SseFrame;

// The helpers are static and reach the backend through the base fixture, which is why the lambdas
// in the tests can use call() without capturing anything.
class ContinuousPlanningRoutesTest : public ManuscriptHttpTest {
 protected:
  // A book of one part, one volume and three acts (act-{id}-1 … 3), planned
  // by the keyless mock.
  static void planned_book(const std::string& novel_id) {
    // The book has to exist first, because the structure route names it in its path.
    create_novel(novel_id);
    const auto planned = call("POST", "/api/v1/novels/" + novel_id + "/structure/create-default",
                              Json{{"total_chapters", 30}});
    // ASSERT leaves just this helper, not the test that called it: after a failed setup the test
    // body still runs and may report further failures.
    ASSERT_EQ(planned.status, 200) << planned.body.dump();
  }

  // `count` complete rows numbered from 1, as an author would write them.
  static Json rows(int count) {
    // Starting from an explicit array makes rows(0) an empty list; a default Json would be null.
    Json chain = Json::array();
    for (int number = 1; number <= count; ++number) {
      const std::string n = std::to_string(number);
      // Numbers count from 1 within the chain, and the texts derive from them, so row 2 has title
      // 第2章 and event 事件2. Several tests compare these exact strings.
      chain.push_back({{"number", number},
                       {"title", "第" + n + "章"},
                       {"main_event", "事件" + n},
                       {"handoff_from_previous", "承" + n},
                       {"handoff_to_next", "交" + n}});
    }
    return chain;
  }

  // Keeps the frame order, so a test can compare the sequence of names without looking at the
  // data.
  static std::vector<std::string> events_of(const std::vector<Frame>& frames) {
    std::vector<std::string> events;
    for (const auto& frame : frames) events.push_back(frame.event);
    return events;
  }

  // The whole stream once it has ended, split into frames.
  static std::vector<Frame> stream(const std::string& path, int* status = nullptr) {
    httplib::Client client = backend_->client();
    // The limit applies to waiting for data, so a stream that goes silent for 60 seconds fails
    // here instead of hanging the run.
    client.set_read_timeout(60, 0);
    const httplib::Result result = client.Get(path);
    std::vector<Frame> frames;
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty list returned. Callers must therefore check the size before they index, and *status
    // keeps its earlier value.
    if (!result) {
      ADD_FAILURE() << "GET " << path << ": no answer";
      return frames;
    }
    if (status) *status = result->status;
    // rfind with position 0 is a prefix test, so a charset after the media type is accepted.
    EXPECT_EQ(result->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u)
        << result->body;
    std::size_t start = 0;
    const std::string& body = result->body;
    // Frames are separated by a blank line. For "event: a\ndata: 1\n\n" the separator is found at
    // 16, the block is the 16 characters before it, and the next one starts at 18.
    while (start < body.size()) {
      std::size_t end = body.find("\n\n", start);
      // A last block without its blank line is still read; start then passes the end of the body
      // and the loop stops.
      if (end == std::string::npos) end = body.size();
      const std::string block = body.substr(start, end - start);
      start = end + 2;
      Frame frame;
      std::size_t line_start = 0;
      while (line_start < block.size()) {
        std::size_t line_end = block.find('\n', line_start);
        if (line_end == std::string::npos) line_end = block.size();
        const std::string line = block.substr(line_start, line_end - line_start);
        // 7 and 6 are the lengths of the two prefixes, space included. A frame is expected to hold
        // one data line, since a second would replace the first, and data that is not JSON throws
        // and fails the test.
        if (line.rfind("event: ", 0) == 0) frame.event = line.substr(7);
        if (line.rfind("data: ", 0) == 0) frame.data = Json::parse(line.substr(6));
        line_start = line_end + 1;
      }
      // Blocks without an event name are dropped, so they do not count in the frame sizes and
      // positions the tests check.
      if (!frame.event.empty()) frames.push_back(std::move(frame));
    }
    return frames;
  }
};

TEST_F(ContinuousPlanningRoutesTest, ConfirmedRowsBecomeChaptersOfTheActAndAreReadBack) {
  planned_book("conf");
  const std::string act = "act-conf-1";
  Json chain = rows(3);
  // Just the first row names a character, which is why three chapters but one element are reported
  // as created.
  chain[0]["characters"] = Json{"c1"};
  const auto confirmed = call("POST", std::string(kPlanning) + "/acts/" + act + "/chapters/confirm",
                              Json{{"chapters", chain}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body.dump();
  EXPECT_EQ(confirmed.body["success"], true);
  EXPECT_EQ(confirmed.body["created_chapters"], 3);
  EXPECT_EQ(confirmed.body["created_elements"], 1);
  EXPECT_EQ(confirmed.body["message"], "已写入 3 个章节（本幕旧规划已替换）");

  const auto tree = call("GET", std::string(kPlanning) + "/novels/conf/structure");
  ASSERT_EQ(tree.status, 200) << tree.body.dump();
  EXPECT_EQ(tree.body["data"]["novel_id"], "conf");
  // The path down the tree is part, volume, act: the first child at each level leads to
  // act-conf-1.
  const Json& first_act = tree.body["data"]["nodes"][0]["children"][0]["children"][0];
  EXPECT_EQ(first_act["id"], act);
  ASSERT_EQ(first_act["children"].size(), 3u);
  // The chapter's id is taken from the tree, because the later chapter route needs it and the test
  // does not assume how ids are formed.
  const std::string chapter_id = first_act["children"][0]["id"];

  const auto act_detail = call("GET", std::string(kPlanning) + "/acts/" + act);
  ASSERT_EQ(act_detail.status, 200);
  // The act's range follows from its confirmed chapters: three rows in the first act give 1 to 3.
  EXPECT_EQ(act_detail.body["data"]["chapter_start"], 1);
  EXPECT_EQ(act_detail.body["data"]["chapter_end"], 3);

  const auto chapter = call("GET", std::string(kPlanning) + "/chapters/" + chapter_id);
  ASSERT_EQ(chapter.status, 200) << chapter.body.dump();
  EXPECT_EQ(chapter.body["data"]["chapter"]["title"], "第1章");
  ASSERT_EQ(chapter.body["data"]["elements"].size(), 1u);
  EXPECT_EQ(chapter.body["data"]["elements"][0]["element_id"], "c1");

  // The service's own answer is passed on.
  const auto progress =
      call("POST", std::string(kPlanning) + "/novels/conf/continue", Json{{"current_chapter", 1}});
  ASSERT_EQ(progress.status, 200) << progress.body.dump();
  // These fields sit at the top level, not under "data" as in the GET answers above.
  EXPECT_EQ(progress.body["success"], true);
  EXPECT_TRUE(progress.body.contains("current_act")) << progress.body.dump();
}

TEST_F(ContinuousPlanningRoutesTest, BadInputAndUnknownNodesAreRefusedWithTheirStatus) {
  planned_book("bad");
  const std::string act = std::string(kPlanning) + "/acts/act-bad-1";
  // No body and an empty object are different requests, hence the optional. The last field holds
  // the path of the offending field for a 422 and the message for a 404.
  struct Row {
    const char* method;
    std::string path;
    std::optional<Json> body;
    int status;
    std::string detail_or_field;
  };
  // Counts 2 and 21 are both refused. An empty object sent to generate for act-none gets as far as
  // the 404, so chapter_count may be left out.
  const std::vector<Row> table = {
      {"POST", act + "/chapters/generate", Json{{"chapter_count", 2}}, 422, "body.chapter_count"},
      {"POST", act + "/chapters/generate", Json{{"chapter_count", 21}}, 422, "body.chapter_count"},
      {"POST", act + "/chapters/confirm", Json::object(), 422, "body.chapters"},
      {"POST", std::string(kPlanning) + "/novels/bad/continue", Json{{"current_chapter", 0}}, 422,
       "body.current_chapter"},
      {"POST", std::string(kPlanning) + "/novels/bad/macro/confirm", Json::object(), 422,
       "body.structure"},
      {"POST", std::string(kPlanning) + "/acts/act-none/create-next", std::nullopt, 404,
       "幕节点不存在"},
      {"GET", std::string(kPlanning) + "/acts/act-none", std::nullopt, 404, "幕不存在"},
      {"GET", std::string(kPlanning) + "/chapters/chapter-none", std::nullopt, 404, "章节不存在"},
      {"POST", std::string(kPlanning) + "/acts/act-none/chapters/confirm",
       Json{{"chapters", rows(3)}}, 404, "幕节点不存在: act-none"},
      {"POST", std::string(kPlanning) + "/acts/act-none/chapters/generate", Json::object(), 404,
       "幕节点不存在: act-none"},
  };
  for (const Row& row : table) {
    // Names the row in the failure output, since all rows share one expectation line.
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    expect_refusal(call(row.method, row.path, row.body), row.status, row.detail_or_field);
  }
  // An incomplete chain is refused before anything changes.
  Json broken = rows(3);
  // Rows 1 and 3 stay complete, so the empty act read below shows that the good rows were not
  // stored on their own.
  broken[1].erase("main_event");
  const auto refused = call("POST", act + "/chapters/confirm", Json{{"chapters", broken}});
  EXPECT_EQ(refused.status, 404) << refused.body.dump();
  EXPECT_TRUE(call("GET", std::string(kPlanning) + "/novels/bad/structure")
                  .body["data"]["nodes"][0]["children"][0]["children"][0]["children"]
                  .empty());
}

TEST_F(ContinuousPlanningRoutesTest,
       TheActStreamRefusesBadCountsAndEndsEveryFailureWithOneErrorFrame) {
  planned_book("flow");
  const std::string base = std::string(kPlanning) + "/acts/act-flow-1/chapters/stream";
  // Too small, too large and not a number: a bad count is answered with a plain 422 instead of an
  // event stream.
  for (const char* count : {"1", "21", "x"}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(call("GET", base + "?chapter_count=" + count).status, 422);
  }

  int status = 0;
  const auto missing = stream(std::string(kPlanning) + "/acts/act-none/chapters/stream", &status);
  // An unknown act is reported inside the stream, so the HTTP status is 200 where the JSON routes
  // answer 404 for the same id. A client has to look at the frames to notice the failure.
  EXPECT_EQ(status, 200);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].event, "error");
  EXPECT_EQ(missing[0].data["message"], "幕节点不存在: act-none");

  // Keyless, the act gets a marked sample plan of the chapters asked for
  // (it used to get none, and the dialog said the plan was cut off).
  const auto frames = stream(base + "?chapter_count=4", &status);
  EXPECT_EQ(status, 200);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().event, "status");
  // ordered_json keeps objects as ordered lists, so this comparison also fixes the order of the
  // keys, not just their values.
  EXPECT_EQ(frames.front().data, Json({{"phase", "start"},
                                       {"message", "正在初始化本幕章节规划…"},
                                       {"percent", 0},
                                       {"expected_chapters", 4}}));
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  ASSERT_EQ(frames.back().data["chapters"].size(), 4u);
  // The list is indexed from 0 and the titles count from 1, so index 3 is chapter 4.
  EXPECT_EQ(frames.back().data["chapters"][3]["title"], "示例章节4");
  // Each planned chapter carries its outline (main event and hand-offs), which the dialog shows as
  // the chapter's "本章大纲" and the confirmation stores; it used to arrive empty.
  const std::string outline = frames.back().data["chapters"][0].value("outline", "");
  // The main event must open the outline. The two hand-offs are searched with their leading
  // newline, which proves that each starts a line of its own.
  EXPECT_EQ(outline.rfind("主事件：示例：第1章推进本幕的一个主事件", 0), 0u) << outline;
  EXPECT_NE(outline.find("\n承接上一章：示例：承接上一幕的结尾。"), std::string::npos) << outline;
  EXPECT_NE(outline.find("\n交给下一章："), std::string::npos) << outline;
  int chapter_frames = 0;
  // Looks at the frames between the first and the last, which were checked above; a second done or
  // an error in the middle would fail here.
  for (std::size_t index = 1; index + 1 < frames.size(); ++index) {
    EXPECT_TRUE(frames[index].event == "status" || frames[index].event == "chunk" ||
                frames[index].event == "chapter")
        << frames[index].event;
    // The comparison adds 1 for a chapter frame and 0 otherwise.
    chapter_frames += frames[index].event == "chapter";
  }
  EXPECT_EQ(chapter_frames, 4);
}

TEST_F(ContinuousPlanningRoutesTest, AMacroPlanThatWouldOrphanWrittenChaptersIsAConflict) {
  planned_book("merge");
  // The chapters go to the third act because that is the one a two-act plan leaves out. No text is
  // saved here: confirmed chapters are enough to raise the conflict.
  ASSERT_EQ(call("POST", std::string(kPlanning) + "/acts/act-merge-3/chapters/confirm",
                 Json{{"chapters", rows(3)}})
                .status,
            200);
  // In these braces a pair that starts with a string is an object member, and a list of anything
  // else is an array. The result is one part holding one volume with two acts; losing a brace
  // level changes the shape.
  const Json two_acts = Json::array(
      {{{"title", "第一部"},
        {"volumes",
         {{{"title", "第一卷"}, {"acts", {{{"title", "幕一"}}, {{"title", "幕二"}}}}}}}}});
  const auto conflict = call("POST", std::string(kPlanning) + "/novels/merge/macro/confirm",
                             Json{{"structure", two_acts}});
  ASSERT_EQ(conflict.status, 409) << conflict.body.dump();
  // The detail is a string that itself contains JSON, so it needs a second parse.
  const Json detail = Json::parse(conflict.body["detail"].get<std::string>());
  EXPECT_EQ(detail["error"], "MERGE_CONFLICT");
  EXPECT_EQ(detail["message"], "重构导致部分已有正文的章节孤立");
  ASSERT_EQ(detail["conflicts"].size(), 1u);
  EXPECT_EQ(detail["conflicts"][0]["node_id"], "act-merge-3");

  // The same shape with the third act kept merges.
  Json three_acts = two_acts;
  // With a third act in the plan, act-merge-3 has a place again and its chapters are no longer
  // orphaned.
  three_acts[0]["volumes"][0]["acts"].push_back({{"title", "幕三"}});
  const auto merged = call("POST", std::string(kPlanning) + "/novels/merge/macro/confirm",
                           Json{{"structure", three_acts}});
  ASSERT_EQ(merged.status, 200) << merged.body.dump();
  EXPECT_EQ(merged.body["success"], true);
  // The existing node keeps its id and takes the title from the new plan.
  EXPECT_EQ(call("GET", std::string(kPlanning) + "/acts/act-merge-3").body["data"]["title"],
            "幕三");

  // A book that never planned reads as idle, with no result.
  const auto progress = call("GET", std::string(kPlanning) + "/novels/never/macro/progress");
  // No book was created under this id, so both routes must answer for an unknown one with a
  // resting state, not an error.
  EXPECT_EQ(progress.body["data"]["status"], "idle");
  EXPECT_EQ(call("GET", std::string(kPlanning) + "/novels/never/macro/result").body["data"],
            Json({{"ready", false}, {"result", nullptr}, {"error", nullptr}}));
}

TEST_F(ContinuousPlanningRoutesTest, ReconfirmingAnActLeavesEveryWrittenChapterWhereItWas) {
  // Re-confirming an act moved the next act's written chapters into its
  // numbers: act 1 came back empty and act 2's text stood at chapters 1-3.
  planned_book("redo");
  const std::string first = std::string(kPlanning) + "/acts/act-redo-1/chapters/confirm";
  const std::string second = std::string(kPlanning) + "/acts/act-redo-2/chapters/confirm";
  // Both acts send rows numbered 1 to 3, but chapters are numbered across the book: act 1 gets 1-3
  // and act 2 gets 4-6. The acts must be confirmed in this order for the numbers below to hold.
  ASSERT_EQ(call("POST", first, Json{{"chapters", rows(3)}}).status, 200);
  ASSERT_EQ(call("POST", second, Json{{"chapters", rows(3)}}).status, 200);
  // A failed save ends this lambda only, so the test continues and the text comparisons fail as
  // well.
  const auto write = [](int number) {
    const auto saved = call("PUT", "/api/v1/novels/redo/chapters/" + std::to_string(number),
                            Json{{"content", "第" + std::to_string(number) + "章正文"}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
  };
  // Only act 2 gets text. Act 1 has to stay unwritten, or the second confirmation would be
  // refused.
  for (int number : {4, 5, 6}) write(number);
  // "number:text" of chapters 1-6, and the act's chapter titles on the tree.
  const auto texts = [] {
    std::string out;
    for (int number = 1; number <= 6; ++number) {
      const auto chapter = call("GET", "/api/v1/novels/redo/chapters/" + std::to_string(number));
      // A chapter with empty text gives "1:", while an answer without a content field gives "1:?",
      // so a missing chapter cannot pass for an unwritten one.
      out += (number > 1 ? "," : "") + std::to_string(number) + ":" +
             chapter.body.value("content", std::string("?"));
    }
    return out;
  };
  const auto tree = [] {
    return call("GET", std::string(kPlanning) + "/novels/redo/structure").body["data"];
  };
  const auto act_chapters = [&](int act) {
    std::string out;
    // The nodes are copied into a local because tree() returns a temporary, and a loop over a
    // reference into it would outlive the data.
    const Json nodes = tree()["nodes"];
    // Acts are counted from 1 here, children from 0.
    for (const Json& chapter : nodes[0]["children"][0]["children"][act - 1]["children"]) {
      out += (out.empty() ? "" : ",") + std::to_string(chapter["number"].get<int>()) +
             chapter["title"].get<std::string>();
    }
    return out;
  };

  // New titles make the replacement visible; with the old ones, an act left untouched would look
  // the same as one rewritten.
  Json replan = rows(3);
  for (int position = 0; position < 3; ++position)
    replan[position]["title"] = "重写" + std::to_string(position + 1);
  const auto again = call("POST", first, Json{{"chapters", replan}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  // Text and tree are checked separately, since the text could move to other numbers while the
  // tree still looked right, or the reverse.
  EXPECT_EQ(texts(), "1:,2:,3:,4:第4章正文,5:第5章正文,6:第6章正文");
  EXPECT_EQ(act_chapters(1), "1重写1,2重写2,3重写3");
  EXPECT_EQ(act_chapters(2), "4第1章,5第2章,6第3章");

  // A written chapter of the act stops the next confirmation before anything changes.
  write(2);
  // Taken after chapter 2 is written, so any difference found later comes from the refused
  // confirmation.
  const Json before = tree();
  const auto refused = call("POST", first, Json{{"chapters", rows(3)}});
  expect_refusal(refused, 409,
                 "本幕的第 2 "
                 "章已有正文，重新确认会替换这些章节，因此未做任何改动。请先清空或移走这些章节的正"
                 "文，再确认新的规划。");
  // Compares the whole tree, other acts and titles included.
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(texts(), "1:,2:第2章正文,3:,4:第4章正文,5:第5章正文,6:第6章正文");

  // Only an act takes chapters.
  expect_refusal(
      call("POST", std::string(kPlanning) + "/acts/volume-redo-1/chapters/confirm",
           Json{{"chapters", rows(3)}}),
      422,
      "节点 volume-redo-1 不是幕，只有幕才能确认章节规划：请在结构树中选择一个幕节点后再确认。");
}

TEST_F(ContinuousPlanningRoutesTest, TheMacroStreamPlansAndRevealsTheSkeletonDepthFirst) {
  // No default structure is created here, so the nodes in the stream come from this plan alone.
  create_novel("skel");
  int status = 0;
  const auto frames = stream(std::string(kPlanning) + "/novels/skel/macro/stream", &status);
  EXPECT_EQ(status, 200);
  // Eight is the start frame plus the seven closing frames listed below. The check also keeps the
  // backward comparison from running past the beginning of events.
  ASSERT_GE(frames.size(), 8u);
  EXPECT_EQ(frames.front().data,
            Json({{"phase", "start"}, {"message", "正在初始化宏观规划…"}, {"percent", 0}}));

  // The keyless mock plans one part, one volume and three acts.
  const std::vector<std::string> tail = {"status", "node", "node", "node", "node", "node", "done"};
  const auto events = events_of(frames);
  // Compared from the end, because the number of frames sent during generation is not fixed.
  ASSERT_TRUE(std::equal(tail.rbegin(), tail.rend(), events.rbegin()))
      << ::testing::PrintToString(events);
  std::string streamed;
  // Covers what lies between the start frame and the tail. With 10 frames, indexes 1 and 2 are
  // checked and 3 to 9 belong to the tail.
  for (std::size_t index = 1; index + tail.size() < frames.size(); ++index) {
    const Frame& frame = frames[index];
    ASSERT_TRUE(frame.event == "status" || frame.event == "chunk") << frame.event;
    if (frame.event == "chunk") streamed += frame.data["text"].get<std::string>();
    if (frame.event == "status") {
      EXPECT_EQ(frame.data["phase"], "generating");
    }
  }
  // The pieces are joined before searching, as a word may be split across two chunks.
  EXPECT_NE(streamed.find("parts"), std::string::npos);
  const std::size_t first = frames.size() - tail.size();
  // total_nodes is 1 part + 1 volume + 3 acts = 5, matching the five node frames that follow.
  EXPECT_EQ(frames[first].data, Json({{"phase", "streaming"},
                                      {"message", "正在呈现叙事骨架…"},
                                      {"percent", 95},
                                      {"total_nodes", 5}}));
  // A parent arrives before its children, so a reader can attach each node as it comes.
  EXPECT_EQ(frames[first + 1].data["type"], "part");
  EXPECT_EQ(frames[first + 2].data["type"], "volume");
  EXPECT_EQ(frames[first + 2].data["volume_index"], 0);
  // The acts take the places first + 3 to first + 5, right before the done frame.
  for (int act = 0; act < 3; ++act) {
    const Json& node = frames[first + 3 + act].data;
    EXPECT_EQ(node["type"], "act");
    EXPECT_EQ(node["act_index"], act);
    EXPECT_TRUE(node.contains("estimated_chapters"));
    EXPECT_TRUE(node["narrative_goal"].is_string());
  }
  const Json& done = frames.back().data;
  // The structure is a list of parts, hence 1 and not the 5 nodes.
  EXPECT_EQ(done["structure"].size(), 1u);
  EXPECT_TRUE(done["quality_metrics"].is_object());
  EXPECT_TRUE(done["generation_time"].is_number());

  // A streamed plan leaves the result record alone.
  EXPECT_EQ(call("GET", std::string(kPlanning) + "/novels/skel/macro/result").body["data"],
            Json({{"ready", false}, {"result", nullptr}, {"error", nullptr}}));
  // The progress record, unlike the result record, is updated by a streamed plan.
  EXPECT_EQ(
      call("GET", std::string(kPlanning) + "/novels/skel/macro/progress").body["data"]["status"],
      "completed");
}

TEST_F(ContinuousPlanningRoutesTest, ABackgroundPlanBecomesReadyAndAWatchReplaysItAfterwards) {
  create_novel("bg");
  const std::string base = std::string(kPlanning) + "/novels/bg/macro";
  // Each body breaks a single limit: 9 and 1001 for target_chapters, 0 for parts, 11 for
  // acts_per_volume.
  for (const Json& body :
       {Json{{"target_chapters", 9}}, Json{{"target_chapters", 1001}},
        Json{{"structure", {{"parts", 0}}}}, Json{{"structure", {{"acts_per_volume", 11}}}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(call("POST", base + "/generate", body).status, 422);
  }

  const auto started =
      call("POST", base + "/generate",
           Json{{"target_chapters", 30},
                {"structure", {{"parts", 1}, {"volumes_per_part", 1}, {"acts_per_volume", 3}}}});
  // 202 means the work has only been accepted; the plan has to be fetched from the result route
  // later.
  ASSERT_EQ(started.status, 202) << started.body.dump();
  EXPECT_EQ(started.body, Json({{"success", true}, {"task_started", true}, {"novel_id", "bg"}}));
  Json result;
  // Polls up to 300 times with 100 ms between, about 30 seconds of waiting. An error ends the loop
  // too, so a failed plan shows at once with its message.
  for (int attempt = 0; attempt < 300; ++attempt) {
    result = call("GET", base + "/result").body["data"];
    if (result["ready"] == true || !result["error"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(result["ready"], true) << result.dump();
  EXPECT_TRUE(result["error"].is_null());
  EXPECT_EQ(result["result"]["success"], true);
  ASSERT_FALSE(result["result"]["structure"].empty());
  const Json progress = call("GET", base + "/progress").body["data"];
  EXPECT_EQ(progress["status"], "completed");

  // A late subscriber gets the whole run in its first cycle.
  const auto frames = stream(base + "/progress/stream");
  const auto events = events_of(frames);
  ASSERT_GE(frames.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(frames[0].event, "status");
  EXPECT_EQ(frames[0].data["status"], "completed");
  EXPECT_EQ(frames[1].event, "chunk");
  // The text of the run comes back as one chunk equal to the stored text, however many pieces it
  // was first sent in.
  EXPECT_EQ(frames[1].data["text"], progress["llm_stream_text"]);
  std::size_t nodes = 0;
  for (const auto& event : events) nodes += event == "node" ? 1 : 0;
  // Counted over the whole stream, for the same 1 + 1 + 3 skeleton.
  EXPECT_EQ(nodes, 5u);
  const std::vector<std::string> ending = {"status", "done", "terminal"};
  EXPECT_TRUE(std::equal(ending.rbegin(), ending.rend(), events.rbegin()))
      << ::testing::PrintToString(events);
  // In this replay a streaming status follows the nodes, while the direct macro stream sends it
  // before them. A terminal frame after done then closes the stream.
  EXPECT_EQ(frames[frames.size() - 3].data["phase"], "streaming");
  EXPECT_EQ(frames[frames.size() - 2].data, Json({{"success", true}}));
  EXPECT_EQ(frames.back().data, Json({{"status", "completed"}, {"message", progress["message"]}}));
}

// A scripted model plans the act; its rows are then confirmed as chapters.
class ActStreamWithModelTest : public ContinuousPlanningRoutesTest {};

TEST_F(ActStreamWithModelTest, AStreamedActPlanRevealsItsChaptersAndTheirConfirmationCreatesThem) {
  planned_book("live");
  // Local to the test, so it is still running while the backend calls it during the stream below.
  vellumor::fake_model::FakeModelServer server;
  const std::string answer = Json{{"chapters", rows(3)}}.dump();
  // Three pieces, cut between rows (never inside a character).
  const std::size_t first_cut = answer.find("},{") + 2;
  // Searching from first_cut finds the following border, between rows 2 and 3.
  const std::size_t second_cut = answer.find("},{", first_cut) + 2;
  server.on("POST", "/v1/chat/completions",
            {vellumor::fake_model::Reply::sse(
                vellumor::fake_model::wire::chat_stream(
                    {answer.substr(0, first_cut), answer.substr(first_cut, second_cut - first_cut),
                     answer.substr(second_cut)}),
                30)});
  // The base URL ends in /v1 so that the backend's requests reach the path registered on the fake
  // server.
  const Json profile = {{"id", "main"},
                        {"name", "主配置"},
                        {"base_url", server.base_url() + "/v1"},
                        {"api_key", "sk-test-0123456789"},
                        {"model", "fake-model"},
                        {"use_legacy_chat_completions", true}};
  // The profile must be active before the stream is opened; otherwise the plan would not come from
  // the scripted model.
  ASSERT_EQ(call("PUT", "/api/v1/llm-control",
                 Json{{"active_profile_id", "main"}, {"profiles", {profile}}})
                .status,
            200);

  const auto frames =
      stream(std::string(kPlanning) + "/acts/act-live-1/chapters/stream?chapter_count=3");
  const auto events = events_of(frames);
  const std::vector<std::string> ending = {"status", "chapter", "chapter", "chapter", "done"};
  // One more than the ending, to leave room for at least one frame before it.
  ASSERT_GE(events.size(), ending.size() + 1) << ::testing::PrintToString(events);
  ASSERT_TRUE(std::equal(ending.rbegin(), ending.rend(), events.rbegin()))
      << ::testing::PrintToString(events);
  std::string streamed;
  for (const auto& frame : frames) {
    if (frame.event == "chunk") streamed += frame.data["text"].get<std::string>();
  }
  // Joined together, the chunks must give the model's answer character for character, wherever it
  // was cut.
  EXPECT_EQ(streamed, answer);
  const std::size_t first = frames.size() - ending.size();
  EXPECT_EQ(frames[first].data, Json({{"phase", "streaming"},
                                      {"message", "正在呈现章节骨架…"},
                                      {"percent", 94},
                                      {"expected_chapters", 3}}));
  // index counts from 0: first + 1 is chapter 1 with index 0, so first + 2 is chapter 2 with index
  // 1.
  EXPECT_EQ(frames[first + 2].data["index"], 1);
  EXPECT_EQ(frames[first + 2].data["title"], "第2章");
  const Json& done = frames.back().data;
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["act_id"], "act-live-1");
  ASSERT_EQ(done["chapters"].size(), 3u);

  // The streamed chapters are sent back unchanged, which ties the two routes together: whatever
  // the stream puts in done must be accepted by confirm.
  const auto confirmed = call("POST", std::string(kPlanning) + "/acts/act-live-1/chapters/confirm",
                              Json{{"chapters", done["chapters"]}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body.dump();
  EXPECT_EQ(confirmed.body["created_chapters"], 3);
  const Json tree = call("GET", std::string(kPlanning) + "/novels/live/structure").body["data"];
  // Reads the tree again to show that the chapters were stored under the act, not just counted in
  // the answer.
  EXPECT_EQ(tree["nodes"][0]["children"][0]["children"][0]["children"].size(), 3u);
}

}  // namespace
