// A book written and audited by the autopilot on the real backend program,
// its worker on, while a chapter stream and a log stream of the book are open
// together. The book's model is a gateway on loopback that answers like the
// keyless mock but streams slowly, so the chapter is still being written
// when the watches open (the mock itself would finish first).

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "autopilot_watch_reader.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
#include "gateway_backend.h"
#include "manuscript_http_fixture.h"

namespace {

using nlohmann::ordered_json;
using Frames = std::vector<ordered_json>;

class AutopilotLiveWatchTest : public ManuscriptHttpTest {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new vellumor::fake_model::FakeModelServer();
    vellumor::fake_model::serve_mock_answers(
        *gateway_, {.piece_delay_ms = 60, .piece_chars = 8, .max_pieces = 40});
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url()));
  }
  static void TearDownTestSuite() {
    ManuscriptHttpTest::TearDownTestSuite();
    delete gateway_;
    gateway_ = nullptr;
  }

  static std::vector<std::string> types(const Frames& frames) {
    std::vector<std::string> out;
    for (const auto& frame : frames) out.push_back(frame.value("type", ""));
    return out;
  }
  static std::size_t count(const Frames& frames, const std::string& type) {
    std::size_t n = 0;
    for (const auto& frame : frames) n += frame.value("type", "") == type;
    return n;
  }
  static std::ptrdiff_t first(const Frames& frames, const std::string& type) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].value("type", "") == type) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }

  static inline vellumor::fake_model::FakeModelServer* gateway_ = nullptr;
};

TEST_F(AutopilotLiveWatchTest, TheChapterStreamsWhileTheLogStreamTellsTheAuditAndTheEnd) {
  create_novel("live-book", {{"target_chapters", 1}});
  ASSERT_EQ(call("PATCH", "/api/v1/novels/live-book/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})
                .status,
            200);
  ASSERT_EQ(call("POST", "/api/v1/autopilot/live-book/start", ordered_json{{"target_chapters", 1}})
                .status,
            200);

  // A run that never ends must not hang the suite: the log stream gives up
  // after a generous bound and the assertions below then tell what lacked.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  WatchedStream log;
  std::thread log_reader([&] {
    log = read_watch(*backend_, "/api/v1/autopilot/live-book/stream", [&](const Frames& frames) {
      return count(frames, "autopilot_complete") > 0 || std::chrono::steady_clock::now() > give_up;
    });
  });
  const WatchedStream chapter =
      read_watch(*backend_, "/api/v1/autopilot/live-book/chapter-stream",
                 [&](const Frames&) { return std::chrono::steady_clock::now() > give_up; });
  log_reader.join();

  EXPECT_EQ(chapter.status, 200);
  EXPECT_EQ(chapter.content_type.rfind("text/event-stream", 0), 0u) << chapter.content_type;
  EXPECT_EQ(chapter.cache_control, "no-cache");
  EXPECT_EQ(chapter.buffering, "no");
  const auto seen = testing::PrintToString(types(chapter.frames));
  ASSERT_GE(chapter.frames.size(), 4u) << seen;
  EXPECT_EQ(chapter.frames.front()["type"], "connected");
  EXPECT_EQ(chapter.frames.back()["type"], "autopilot_stopped") << seen;
  // A finished book is stopped at the stage "completed".
  EXPECT_EQ(chapter.frames.back()["message"], "自动驾驶已停止: stopped");
  const auto status = call("GET", "/api/v1/autopilot/live-book/status");
  EXPECT_EQ(status.body["current_stage"], "completed") << status.body.dump().substr(0, 300);
  EXPECT_EQ(count(chapter.frames, "chapter_start"), 1u) << "one chapter, announced once: " << seen;
  EXPECT_GE(count(chapter.frames, "chapter_chunk"), 2u)
      << "the prose comes in several pieces as written: " << seen;
  EXPECT_LT(first(chapter.frames, "chapter_start"), first(chapter.frames, "chapter_chunk")) << seen;
  // Whatever the chunks carry, a snapshot or increments, the prose shown is the chapter the book
  // keeps.
  std::string shown;
  for (const auto& frame : chapter.frames) {
    if (frame["type"] != "chapter_chunk") continue;
    const auto& metadata = frame["metadata"];
    if (metadata.contains("content"))
      shown = metadata["content"].get<std::string>();
    else
      shown += metadata.value("chunk", "");
  }
  const auto stored = call("GET", "/api/v1/novels/live-book/chapters/1");
  ASSERT_EQ(stored.status, 200) << stored.body.dump().substr(0, 300);
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(stored.body.value("content", "").find(shown.substr(0, 60)), std::string::npos)
      << "shown: " << shown.substr(0, 120);

  const auto log_seen = testing::PrintToString(types(log.frames));
  ASSERT_FALSE(log.frames.empty());
  EXPECT_EQ(log.frames.front()["type"], "connected");
  EXPECT_EQ(count(log.frames, "autopilot_complete"), 1u) << log_seen;
  EXPECT_EQ(log.frames.back()["type"], "autopilot_complete") << log_seen;
  EXPECT_EQ(log.frames.back()["message"], "自动驾驶已停止");
  std::vector<std::string> audit_events;
  for (const auto& frame : log.frames) {
    if (frame["type"] == "audit_event")
      audit_events.push_back(frame["metadata"]["event_type"].get<std::string>());
  }
  ASSERT_FALSE(audit_events.empty())
      << "the log stream shows the audit while the chapter stream is open: " << log_seen;
  EXPECT_EQ(audit_events.front(), "audit_start") << testing::PrintToString(audit_events);
  EXPECT_NE(std::find(audit_events.begin(), audit_events.end(), "audit_complete"),
            audit_events.end())
      << testing::PrintToString(audit_events);
}

}  // namespace
