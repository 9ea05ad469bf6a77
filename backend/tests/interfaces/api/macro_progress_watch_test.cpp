// The macro progress watch, driven in-process over the planning records.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/planning/macro_plan_progress.h"
#include "interfaces/api/planning/planning_streams.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "sse_frame.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace streaming = vellumor::interfaces::streaming;
namespace app = vellumor::application;

using Frame = vellumor::testing::SseFrame;

// Takes each write as one whole server-sent event and keeps its name and parsed payload. A frame
// split over two writes could not be parsed here. The sink always reports itself open, so a watch
// under test ends by its own rules, not because a client left.
class RecordingSink : public vellumor::http::EventSink {
 public:
  bool write(std::string_view bytes) override {
    const std::string text(bytes);
    // Both "event: " and "\ndata: " are seven characters long, hence the two sevens below. For
    // "event: chunk\ndata: {}" data_at is 12, the name is the 5 characters from 7, and the JSON
    // starts at 19; the parser skips the line ends after it.
    const auto data_at = text.find("\ndata: ");
    frames.push_back({text.substr(7, data_at - 7), Json::parse(text.substr(data_at + 7))});
    return true;
  }
  bool is_open() const override { return true; }
  std::vector<Frame> frames;
};

// Runs the watch on the calling thread, so the frames are complete when it returns. The lifetime
// is what ends a watch whose plan never reaches a final state.
std::vector<Frame> watch(const std::string& novel_id, streaming::Clock::duration lifetime) {
  RecordingSink sink;
  streaming::SseWriter out(sink, lifetime);
  vellumor::interfaces::watch_macro_plan_progress(out, novel_id);
  return sink.frames;
}

TEST(MacroProgressWatchTest, ABookNobodyPlansIsWatchedIdlyUntilTheStreamTimesOut) {
  // No task was set up for this id. The lifetime leaves room for a single heartbeat, the one at
  // tick 10, before the timeout.
  const auto frames = watch("watch-idle", 4500ms);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].event, "status");
  // Comparing ordered_json objects also compares key order, so these expectations pin the order in
  // which the fields are sent.
  EXPECT_EQ(frames[0].data, Json({{"phase", "watch"},
                                  {"status", "idle"},
                                  {"message", "已连接宏观规划输出流，等待模型生成…"},
                                  {"current", 0},
                                  {"total", 0},
                                  {"percent", 0}}));
  EXPECT_EQ(frames[1].event, "heartbeat");
  EXPECT_EQ(frames[1].data, Json({{"tick", 10}}));
  EXPECT_EQ(frames[2].event, "terminal");
  EXPECT_EQ(frames[2].data, Json({{"status", "timeout"}, {"message", "宏观规划观摩流超时"}}));
}

TEST(MacroProgressWatchTest, AFailedPlanReplaysItsTextAndEndsWithoutDone) {
  // Progress is kept per novel id within the process, so each test uses its own id. The text and
  // the failure are recorded before the watch starts, which makes the chunk below a replay.
  app::initialize_macro_plan_task("watch-failed");
  app::append_macro_llm_stream("watch-failed", "部分输出");
  app::update_macro_progress("watch-failed", "failed", std::nullopt, std::nullopt,
                             "结构规划生成失败: 模型超时");
  const auto frames = watch("watch-failed", streaming::kLongStreamLifetime);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].event, "status");
  EXPECT_EQ(frames[0].data["phase"], "failed");
  EXPECT_EQ(frames[0].data["message"], "结构规划生成失败: 模型超时");
  EXPECT_EQ(frames[1].event, "chunk");
  EXPECT_EQ(frames[1].data, Json({{"text", "部分输出"}}));
  EXPECT_EQ(frames[2].event, "terminal");
  EXPECT_EQ(frames[2].data,
            Json({{"status", "failed"}, {"message", "结构规划生成失败: 模型超时"}}));
}

TEST(MacroProgressWatchTest, PreviewNodesAreFlattenedDepthFirstWithTheirFallbacks) {
  app::initialize_macro_plan_task("watch-preview");
  // The 7, the "x" and "not a part" are not objects and yield no node. The last part has a number
  // for a title, and only the first has a theme.
  const Json parts =
      Json::array({{{"title", "第一部"},
                    {"theme", "成长"},
                    {"volumes", {{{"title", "卷一"}, {"acts", {{{"title", "幕一"}}, 7}}}, "x"}}},
                   "not a part",
                   {{"title", 3}, {"description", "第二部描述"}}});
  app::set_macro_preview_parts("watch-preview", parts);
  app::update_macro_progress("watch-preview", "completed", 1, 1, "结构规划生成完成");
  const auto frames = watch("watch-preview", streaming::kLongStreamLifetime);
  std::vector<Json> nodes;
  std::vector<std::string> events;
  for (const auto& frame : frames) {
    events.push_back(frame.event);
    if (frame.event == "node") nodes.push_back(frame.data);
  }
  // Nodes arrive between the two status frames, and done comes before terminal, unlike the failed
  // plan, which gets no done.
  EXPECT_EQ(events, (std::vector<std::string>{"status", "node", "node", "node", "node", "status",
                                              "done", "terminal"}));
  ASSERT_EQ(nodes.size(), 4u);
  // Without a description the part's theme stands in; the volume and the act have neither and get
  // an empty string.
  EXPECT_EQ(
      nodes[0],
      Json({{"type", "part"}, {"part_index", 0}, {"title", "第一部"}, {"description", "成长"}}));
  EXPECT_EQ(nodes[1], Json({{"type", "volume"},
                            {"part_index", 0},
                            {"volume_index", 0},
                            {"title", "卷一"},
                            {"description", ""}}));
  EXPECT_EQ(nodes[2], Json({{"type", "act"},
                            {"part_index", 0},
                            {"volume_index", 0},
                            {"act_index", 0},
                            {"title", "幕一"},
                            {"description", ""}}));
  // The index is the position in the source array: the skipped string at 1 still counts, so this
  // part stays 2. Its numeric title is sent as the text "3".
  EXPECT_EQ(
      nodes[3],
      Json({{"type", "part"}, {"part_index", 2}, {"title", "3"}, {"description", "第二部描述"}}));
  EXPECT_EQ(frames.back().data, Json({{"status", "completed"}, {"message", "结构规划生成完成"}}));
}

}  // namespace
