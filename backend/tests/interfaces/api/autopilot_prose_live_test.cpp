// The chapter the autopilot writes, on the real backend program with its
// worker on and a model gateway on loopback that answers like the keyless
// mock: the prose call asks for the book's chapter length, and its prose
// reaches the chapter stream while the model is still sending it, with
// 全自动 on (the worker writes) and off (the page lets the reviewed session
// run, and the backend writes while the stage reads the review pause). The
// gateway holds the prose call part way, so the stream is read while the
// chapter stands half written.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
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
namespace fm = vellumor::fake_model;
using Clock = std::chrono::steady_clock;

// The streamed event before which the held call stands.
constexpr std::size_t kHoldAtPiece = 4;

// A request's body with its characters unescaped.
std::string prompt_text(const fm::RecordedRequest& request) { return request.json().dump(); }

// Holds the next streamed answer whose request carries a marker before one of
// its pieces, until the test lets it go (never longer than two minutes, so a
// failed test does not keep the backend's call).
class StreamGate {
 public:
  void arm(std::string marker) {
    std::lock_guard lock(state_->mutex);
    state_->marker = std::move(marker);
    state_->armed = true;
    state_->standing = false;
    state_->released = false;
  }
  fm::Handler wrap(fm::Handler inner) {
    return [inner, state = state_](const fm::RecordedRequest& request) {
      fm::Reply reply = inner(request);
      {
        std::lock_guard lock(state->mutex);
        if (!state->armed || prompt_text(request).find(state->marker) == std::string::npos)
          return reply;
        state->armed = false;
      }
      reply.before_piece = [state](std::size_t index) {
        if (index != kHoldAtPiece) return;
        std::unique_lock lock(state->mutex);
        state->standing = true;
        state->changed.notify_all();
        state->changed.wait_for(lock, std::chrono::minutes(2), [&] { return state->released; });
      };
      return reply;
    };
  }
  bool wait_standing(std::chrono::seconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->standing; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string marker;
    bool armed = false;
    bool standing = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The lengths a set of prompts asks for with "篇幅约 N 字".
std::vector<int> asked_lengths(const std::vector<std::string>& bodies) {
  static const std::regex kAsked("篇幅约 (\\d+) 字");
  std::vector<int> lengths;
  for (const auto& body : bodies) {
    for (std::sregex_iterator it(body.begin(), body.end(), kAsked), end; it != end; ++it) {
      lengths.push_back(std::stoi((*it)[1].str()));
    }
  }
  return lengths;
}

class AutopilotProseTest : public ManuscriptHttpTest {
 protected:
  static void start_backend(bool story_pipeline) {
    gateway_ = new fm::FakeModelServer();
    gate_ = new StreamGate();
    const fm::MockAnswerPace pace{.piece_delay_ms = 20, .piece_chars = 8, .max_pieces = 40};
    for (const std::string prefix : {"", "/v1"}) {
      gateway_->on("POST", prefix + "/chat/completions",
                   gate_->wrap(fm::mock_answering_chat(pace)));
    }
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    std::map<std::string, std::optional<std::string>> env;
    if (!story_pipeline) env["VELLUMOR_USE_STORY_PIPELINE"] = "off";
    ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url(), env));
  }
  static void TearDownTestSuite() {
    if (gate_ != nullptr) gate_->release();
    ManuscriptHttpTest::TearDownTestSuite();
    delete gateway_;
    gateway_ = nullptr;
    delete gate_;
    gate_ = nullptr;
  }

  // A one-chapter book of 1000 characters a chapter, started.
  static void start_book(const std::string& id, bool auto_approve) {
    create_novel(id, {{"target_chapters", 1}});
    const auto approve = call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                              ordered_json{{"auto_approve_mode", auto_approve}});
    ASSERT_EQ(approve.status, 200);
    const auto started =
        call("POST", "/api/v1/autopilot/" + id + "/start",
             ordered_json{{"target_chapters", 1}, {"target_words_per_chapter", 1000}});
    ASSERT_EQ(started.status, 200) << started.body.dump();
  }

  static bool eventually_stage(const std::string& id, const std::string& stage) {
    const auto give_up = Clock::now() + std::chrono::minutes(3);
    while (Clock::now() < give_up) {
      if (call("GET", "/api/v1/autopilot/" + id + "/status").body.value("current_stage", "") ==
          stage)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // What the cockpit page does for a book outside auto-approve mode: it lets
  // every AI session of the book run and commits its answer, and confirms the
  // gates of the book's structure, until the chapter's prose session runs.
  static bool drive_until_prose_runs(const std::string& id, Clock::time_point give_up) {
    while (Clock::now() < give_up) {
      const auto status = call("GET", "/api/v1/autopilot/" + id + "/status").body;
      const std::string session = status.value("active_invocation_session_id", "");
      const std::string operation = status.value("active_invocation_operation", "");
      if (operation == "autopilot.chapter.prose" &&
          status.value("active_invocation_status", "") == "generating") {
        return true;
      }
      if (!session.empty() && status.value("requires_ai_review", false)) {
        const auto answer = call("GET", "/api/v1/ai-invocations/" + session).body;
        const std::string state = answer["session"].value("status", "");
        const std::string base = "/api/v1/ai-invocations/" + session;
        if (state == "awaiting_pre_call_review") {
          call("POST", base + "/resume", ordered_json::object());
        } else if (state == "awaiting_acceptance" && answer["attempt"].is_object()) {
          call("POST", base + "/accept", ordered_json{{"attempt_id", answer["attempt"]["id"]}});
        } else if (state == "awaiting_commit" && answer["decision"].is_object()) {
          call("POST", base + "/commits", ordered_json{{"decision_id", answer["decision"]["id"]}});
        }
      } else if (status.value("current_stage", "") == "paused_for_review" &&
                 status["review_gate"].is_object() &&
                 status["review_gate"].value("can_resume", false)) {
        call("POST", "/api/v1/autopilot/" + id + "/resume", ordered_json::object());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // The chapter stream of the book while its prose call stands held: read
  // until it has shown prose, or gives up.
  static WatchedStream watch_held_chapter(const std::string& id) {
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    return read_watch(*backend_, "/api/v1/autopilot/" + id + "/chapter-stream",
                      [&](const Frames& frames) {
                        for (const auto& frame : frames) {
                          if (frame.value("type", "") == "chapter_chunk") return true;
                        }
                        return Clock::now() > give_up;
                      });
  }

  // The bodies of the model calls that carried `marker`.
  static std::vector<std::string> calls_with(const std::string& marker) {
    std::vector<std::string> bodies;
    for (const auto& request : gateway_->requests()) {
      std::string text = prompt_text(request);
      if (text.find(marker) != std::string::npos) bodies.push_back(std::move(text));
    }
    return bodies;
  }

  static inline fm::FakeModelServer* gateway_ = nullptr;
  static inline StreamGate* gate_ = nullptr;
};

class AutopilotStoryPipelineProseTest : public AutopilotProseTest {
 protected:
  static void SetUpTestSuite() { start_backend(true); }
};

struct ProseMode {
  const char* name;
  bool auto_approve;
};

class AutopilotProseModeTest : public AutopilotStoryPipelineProseTest,
                               public ::testing::WithParamInterface<ProseMode> {};

// Fault: the pipeline logged target_words=1000 while the prose prompt asked
// for 2500 characters (outside auto-approve mode the session was rendered
// again from the Variable Hub, which lacked the book's length); and outside
// auto-approve mode the chapter stream sent only "paused_for_review" while
// the chapter was being written.
TEST_P(AutopilotProseModeTest, TheProseAsksForTheBooksLengthAndStreamsWhileTheModelWrites) {
  const std::string id = std::string("prose-") + GetParam().name;
  gateway_->clear_requests();
  gate_->arm(kChapterProseMarker);
  start_book(id, GetParam().auto_approve);
  const auto give_up = Clock::now() + std::chrono::minutes(3);
  if (!GetParam().auto_approve) {
    ASSERT_TRUE(drive_until_prose_runs(id, give_up));
  }
  ASSERT_TRUE(gate_->wait_standing(std::chrono::seconds(120)))
      << call("GET", "/api/v1/autopilot/" + id + "/status").body.dump();

  const WatchedStream chapter = watch_held_chapter(id);
  gate_->release();

  const auto prose_calls = calls_with(kChapterProseMarker);
  ASSERT_EQ(prose_calls.size(), 1u);
  EXPECT_EQ(asked_lengths(prose_calls), std::vector<int>{1000})
      << prose_calls.front().substr(0, 2000);
  // The chapter's execution plan was made for that length too.
  const auto plans = calls_with("七段式执行剧本");
  EXPECT_FALSE(plans.empty());
  for (const auto& body : plans)
    EXPECT_NE(body.find("约 1000 字"), std::string::npos) << body.substr(0, 1500);

  std::vector<std::string> types;
  for (const auto& frame : chapter.frames) types.push_back(frame.value("type", ""));
  const auto seen = testing::PrintToString(types);
  ASSERT_FALSE(chapter.frames.empty());
  EXPECT_EQ(chapter.frames.front()["type"], "connected");
  EXPECT_EQ(std::count(types.begin(), types.end(), "paused_for_review"), 0) << seen;
  const auto start = std::find(types.begin(), types.end(), "chapter_start");
  const auto chunk = std::find(types.begin(), types.end(), "chapter_chunk");
  ASSERT_NE(chunk, types.end()) << "the prose streams while the model writes it: " << seen;
  ASSERT_LT(start, chunk) << seen;
  EXPECT_EQ(
      chapter.frames[static_cast<std::size_t>(start - types.begin())]["metadata"]["chapter_number"],
      1)
      << seen;
  const auto& shown = chapter.frames[static_cast<std::size_t>(chunk - types.begin())]["metadata"];
  EXPECT_FALSE(shown.value("content", shown.value("chunk", "")).empty()) << shown.dump();

  call("POST", "/api/v1/autopilot/" + id + "/stop", ordered_json::object());
}

INSTANTIATE_TEST_SUITE_P(BothModes, AutopilotProseModeTest,
                         ::testing::Values(ProseMode{"auto", true}, ProseMode{"reviewed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class AutopilotBeatWriterProseTest : public AutopilotProseTest {
 protected:
  static void SetUpTestSuite() { start_backend(false); }
};

// Fault: each beat asked "篇幅约 12307 字" (the token cap over 1.3), whatever
// the book's chapter length.
TEST_F(AutopilotBeatWriterProseTest, EveryBeatAsksForItsShareOfTheBooksLength) {
  start_book("beats", true);
  ASSERT_TRUE(eventually_stage("beats", "completed"))
      << call("GET", "/api/v1/autopilot/beats/status").body.dump();
  const std::vector<int> asked = asked_lengths(calls_with("请接着写出这一节拍的正文"));
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](int length) {
    return length > 0 && length <= 1000;
  })) << testing::PrintToString(asked);
  EXPECT_TRUE(calls_with("3000-4000").empty());
}

}  // namespace
