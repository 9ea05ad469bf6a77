// A run the program's end interrupted, on the real backend program with its
// worker on and a model gateway on loopback that answers like the keyless
// mock, slowly enough that the book is still being written when the program
// is killed. After the restart the book is stopped and its status says why;
// a book the author stopped says nothing of the kind; the author's next start
// or stop ends the note.

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fake_model_server/mock_gateway/mock_answers.h"
#include "gateway_backend.h"
#include "manuscript_http_fixture.h"

namespace {

namespace fm = vellumor::fake_model;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

class AutopilotRestartTest : public ManuscriptHttpTest {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new fm::FakeModelServer();
    fm::serve_mock_answers(
        *gateway_,
        fm::MockAnswerPace{.piece_delay_ms = 40, .answer_delay_ms = 200, .piece_chars = 8});
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url()));
  }
  static void TearDownTestSuite() {
    ManuscriptHttpTest::TearDownTestSuite();
    delete gateway_;
    gateway_ = nullptr;
  }

  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds bound = std::chrono::seconds(120)) {
    for (const auto until = Clock::now() + bound; Clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
  static ordered_json status(const std::string& id) {
    return call("GET", "/api/v1/autopilot/" + id + "/status").body;
  }
  // What the status says of the book's stop: its status, reason and mark.
  static std::string stop_note(const std::string& id) {
    auto answer = status(id);
    return answer.value("autopilot_status", std::string("?")) + "|" +
           answer.value("autopilot_stop_reason", std::string()) + "|" +
           (answer.contains("autopilot_interrupted_at") ? "interrupted" : "");
  }

  static inline fm::FakeModelServer* gateway_ = nullptr;
};

TEST_F(AutopilotRestartTest,
       ABookRunningWhenTheProgramIsKilledSaysSoAfterTheRestartUntilTheAuthorStartsItAgain) {
  create_novel("crashed", {{"target_chapters", 30}});
  create_novel("stopped-by-author", {{"target_chapters", 30}});
  ASSERT_EQ(call("PATCH", "/api/v1/novels/crashed/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})
                .status,
            200);
  for (const std::string id : {"crashed", "stopped-by-author"}) {
    ASSERT_EQ(
        call("POST", "/api/v1/autopilot/" + id + "/start", ordered_json{{"target_chapters", 30}})
            .status,
        200);
  }
  ASSERT_EQ(call("POST", "/api/v1/autopilot/stopped-by-author/stop").status, 200);
  // The worker has taken the book: its calls reach the model.
  ASSERT_TRUE(eventually([] { return gateway_->count("/v1/chat/completions") > 0; }))
      << stop_note("crashed");
  ASSERT_EQ(stop_note("crashed"), "running||");

  ASSERT_EQ(backend_->stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url()));

  EXPECT_EQ(stop_note("crashed"), "stopped|程序重启，自动驾驶已暂停|interrupted");
  EXPECT_EQ(stop_note("stopped-by-author"), "stopped||");
  // The note is the book's, not the process's: a second restart keeps it.
  ASSERT_EQ(backend_->stop(SIGTERM), 0);
  ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url()));
  EXPECT_EQ(stop_note("crashed"), "stopped|程序重启，自动驾驶已暂停|interrupted");

  ASSERT_EQ(
      call("POST", "/api/v1/autopilot/crashed/start", ordered_json{{"target_chapters", 30}}).status,
      200);
  EXPECT_EQ(stop_note("crashed"), "running||");
  ASSERT_EQ(call("POST", "/api/v1/autopilot/crashed/stop").status, 200);
  EXPECT_EQ(stop_note("crashed"), "stopped||") << "the author's stop is no interruption";
}

}  // namespace
