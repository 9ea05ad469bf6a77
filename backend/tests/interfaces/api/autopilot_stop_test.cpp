// ⏹ 停止 on the real backend program with its worker on (a pass every
// 0.2 s), against a model gateway on loopback that answers like the keyless
// mock and holds the chapter's prose call part way. The author stops the book
// while its first chapter is being written, in both modes, and from then on
// nothing writes to the book or starts it again: not the worker, not the call
// that was in flight, not a commit of that call's answer.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fake_model_server/mock_gateway/mock_answers.h"
#include "gateway_backend.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "manuscript_http_fixture.h"

namespace {

namespace fm = vellumor::fake_model;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiecesBeforeStanding = 4;

// Catches the next prose call and keeps it standing after a few pieces until
// released (or two minutes pass, so a failed test cannot hang the suite).
class StandingProse {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    released_ = false;
  }
  bool take() {
    std::lock_guard lock(mu_);
    const bool caught = armed_;
    armed_ = false;
    return caught;
  }
  void stand() {
    std::unique_lock lock(mu_);
    standing_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(2), [this] { return released_; });
    standing_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  bool standing() {
    std::lock_guard lock(mu_);
    return standing_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool standing_ = false;
  bool released_ = false;
};

class AutopilotStopTest : public ManuscriptHttpTest {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new fm::FakeModelServer();
    hold_ = std::make_shared<StandingProse>();
    const fm::MockAnswerPace pace{.piece_delay_ms = 20, .piece_chars = 8, .max_pieces = 30};
    fm::serve_mock_answers(*gateway_, pace);
    gateway_->on(
        "POST", kChat,
        [chat = fm::mock_answering_chat(pace), hold = hold_](const fm::RecordedRequest& request) {
          fm::Reply reply = chat(request);
          if (request.json().dump().find(kChapterProseMarker) == std::string::npos || !hold->take())
            return reply;
          if (reply.pieces.empty()) {
            hold->stand();
          } else {
            reply.before_piece = [hold](std::size_t index) {
              if (index == kPiecesBeforeStanding) hold->stand();
            };
          }
          return reply;
        });
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url()));
    database_ = new vellumor::persistence::DatabaseConnection(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
            "database");
  }
  static void TearDownTestSuite() {
    hold_->release();
    delete database_;
    database_ = nullptr;
    ManuscriptHttpTest::TearDownTestSuite();
    delete gateway_;
    gateway_ = nullptr;
  }
  void TearDown() override { hold_->release(); }

  static constexpr const char* kChat = "/v1/chat/completions";

  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds bound = std::chrono::seconds(120)) {
    for (const auto until = Clock::now() + bound; Clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
  static std::string value(const std::string& sql) {
    auto row = database_->fetch_one(sql);
    if (!row) return "missing";
    const auto& v = (*row)["v"];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  static double heartbeat() {
    const auto state = call("GET", "/api/v1/autopilot/debug/shared-state").body;
    return state.is_object() && state["daemon_heartbeat"].is_number()
               ? state["daemon_heartbeat"].get<double>()
               : 0;
  }

  // What must not change once the book is stopped: its row, its live status,
  // its chapters' texts, its AI sessions and the model calls made.
  static std::string book_state(const std::string& id) {
    const auto status = call("GET", "/api/v1/autopilot/" + id + "/status").body;
    return value(
               "SELECT autopilot_status || '|' || current_stage || '|' || current_auto_chapters || "
               "'|' || "
               "current_chapter_in_act AS v FROM novels WHERE id = '" +
               id + "'") +
           " live=" + status.value("autopilot_status", std::string("?")) + " texts=" +
           value(
               "SELECT COUNT(*) || ':' || COALESCE(SUM(LENGTH(content)), 0) AS v FROM chapters "
               "WHERE novel_id = '" +
               id + "' AND LENGTH(content) > 0") +
           " sessions=" +
           value(
               "SELECT COUNT(*) || ':' || GROUP_CONCAT(status) AS v FROM ai_invocation_sessions "
               "WHERE context_json "
               "LIKE '%\"" +
               id + "\"%'") +
           " calls=" + std::to_string(gateway_->count(kChat));
  }
  // Watches the book over many worker passes (each heartbeat is one) and
  // answers the first state that differs from `expected`, else `expected`.
  static std::string watch_over_passes(const std::string& id, const std::string& expected,
                                       int passes = 15) {
    int seen = 0;
    double last = heartbeat();
    for (const auto until = Clock::now() + std::chrono::seconds(60);
         seen < passes && Clock::now() < until;) {
      const std::string now = book_state(id);
      if (now != expected) return now;
      const double beat = heartbeat();
      if (beat != last) {
        ++seen;
        last = beat;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(seen, passes) << "the worker kept passing while the book was watched";
    return book_state(id);
  }

  static inline fm::FakeModelServer* gateway_ = nullptr;
  static inline std::shared_ptr<StandingProse> hold_;
  static inline vellumor::persistence::DatabaseConnection* database_ = nullptr;
};

TEST_F(AutopilotStopTest, StoppedDuringProseInFullAutoModeNothingMoreIsWrittenAndTheCallIsCut) {
  const std::string id = "stop-auto";
  create_novel(id, {{"target_chapters", 3}});
  ASSERT_EQ(call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})
                .status,
            200);
  hold_->arm();
  ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/start", ordered_json{{"target_chapters", 3}})
                .status,
            200);
  ASSERT_TRUE(eventually([] { return hold_->standing(); })) << book_state(id);
  const auto progress = [&] {
    return value(
        "SELECT current_stage || '|' || current_auto_chapters || '|' || current_chapter_in_act AS "
        "v FROM "
        "novels WHERE id = '" +
        id + "'");
  };
  const std::string while_writing = progress();

  const auto stopped = call("POST", "/api/v1/autopilot/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body["message"], "自动驾驶已停止");
  // The call in flight is cut by the stop, not by the model finishing: the
  // hold is still standing when the session ends.
  std::string prose;
  EXPECT_TRUE(eventually(
      [&] {
        prose = value(
            "SELECT status AS v FROM ai_invocation_sessions WHERE operation = "
            "'autopilot.chapter.prose' AND "
            "context_json LIKE '%\"" +
            id + "\"%'");
        return prose == "cancelled" || prose == "failed";
      },
      std::chrono::seconds(30)))
      << prose;
  EXPECT_TRUE(hold_->standing());
  hold_->release();

  const std::string at_stop = book_state(id);
  EXPECT_EQ(at_stop.substr(0, at_stop.find('|')), "stopped") << at_stop;
  EXPECT_EQ(progress(), while_writing) << "no stage change and no chapter counted";
  EXPECT_NE(at_stop.find(" live=stopped "), std::string::npos) << at_stop;
  EXPECT_NE(at_stop.find(" texts=0:0 "), std::string::npos)
      << "the cut prose is not stored: " << at_stop;
  EXPECT_EQ(watch_over_passes(id, at_stop), at_stop);
}

TEST_F(AutopilotStopTest,
       StoppedDuringProseInTheDefaultModeTheAnswerWaitsAndItsCommitRestartsNothing) {
  const std::string id = "stop-page";
  create_novel(id, {{"target_chapters", 3}});
  hold_->arm();
  ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/start", ordered_json{{"target_chapters", 3}})
                .status,
            200);

  // The page's part: it runs, accepts and commits every AI call and confirms
  // every plan, until the chapter's prose call is being written. Like the
  // cockpit it opens the book's session only while the status says the
  // session waits for it: the commit route publishes a session's end after
  // its continuation woke the worker, so a worker that already took the
  // result and paused for review can find the committed session still named
  // beside a gate that resumes.
  std::string prose_session;
  ASSERT_TRUE(eventually(
      [&] {
        if (hold_->standing()) return true;
        // Read through non-const copies: a member the answer leaves out (a status
        // without a gate) reads as null instead of past the end of the map.
        auto status = call("GET", "/api/v1/autopilot/" + id + "/status").body;
        const std::string session = status.value("active_invocation_session_id", std::string());
        const bool session_waits = status.value("has_active_invocation", false) ||
                                   status.value("requires_ai_review", false);
        if (!session.empty() && session_waits) {
          const std::string base = "/api/v1/ai-invocations/" + session;
          auto answer = call("GET", base).body;
          const std::string next = answer.value("next_action", std::string());
          if (answer["session"].value("operation", std::string()) == "autopilot.chapter.prose")
            prose_session = session;
          if (next == "pre_call_review_required") {
            call("POST", base + "/resume", ordered_json{{"resumed_by", "user"}});
          } else if (next == "acceptance_required" && answer["attempt"].is_object()) {
            call("POST", base + "/accept",
                 ordered_json{{"attempt_id", answer["attempt"]["id"]}, {"accepted_by", "user"}});
          } else if (next == "commit_required" && answer["decision"].is_object()) {
            call("POST", base + "/commits",
                 ordered_json{{"decision_id", answer["decision"]["id"]}});
          }
        } else if (status["review_gate"].is_object() &&
                   status["review_gate"]["can_resume"] == true) {
          call("POST", "/api/v1/autopilot/" + id + "/resume");
        }
        return false;
      },
      std::chrono::seconds(180)))
      << book_state(id) << " gate="
      << call("GET", "/api/v1/autopilot/" + id + "/status")
             .body.value("review_gate", ordered_json());
  ASSERT_FALSE(prose_session.empty());

  ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/stop").status, 200);
  hold_->release();
  // The call finishes after the stop: its answer waits for the author.
  const std::string base = "/api/v1/ai-invocations/" + prose_session;
  ordered_json answer;
  ASSERT_TRUE(eventually([&] {
    answer = call("GET", base).body;
    return answer.value("next_action", std::string()) == "acceptance_required";
  })) << answer.dump().substr(0, 400);
  const std::string waiting = book_state(id);
  EXPECT_EQ(waiting.substr(0, waiting.find('|')), "stopped") << waiting;
  EXPECT_NE(waiting.find(" live=stopped "), std::string::npos) << waiting;
  EXPECT_EQ(watch_over_passes(id, waiting), waiting);
  const auto gate = call("GET", "/api/v1/autopilot/" + id + "/status").body;
  EXPECT_FALSE(gate.contains("review_gate") && gate["review_gate"].is_object())
      << "a stopped book shows no gate";

  // The author accepts it by hand from the AI panel: the chapter keeps the
  // text as the author's draft, and the book stays stopped where it was.
  const std::string before_commit = value(
      "SELECT autopilot_status || '|' || current_stage || '|' || current_auto_chapters AS v FROM "
      "novels WHERE id = '" +
      id + "'");
  const auto accepted =
      call("POST", base + "/accept",
           ordered_json{{"attempt_id", answer["attempt"]["id"]}, {"accepted_by", "user"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body.dump().substr(0, 300);
  const auto committed = call("POST", base + "/commits",
                              ordered_json{{"decision_id", accepted.body["decision"]["id"]}});
  ASSERT_EQ(committed.status, 200) << committed.body.dump().substr(0, 300);
  EXPECT_EQ(committed.body["commit"]["status"], "succeeded")
      << committed.body.dump().substr(0, 300);

  EXPECT_EQ(value("SELECT autopilot_status || '|' || current_stage || '|' || current_auto_chapters "
                  "AS v FROM novels "
                  "WHERE id = '" +
                  id + "'"),
            before_commit);
  const std::string chapter =
      value("SELECT status || '|' || (LENGTH(content) > 0) AS v FROM chapters WHERE novel_id = '" +
            id + "' AND number = 1");
  EXPECT_EQ(chapter, "draft|1");
  const std::string committed_state = book_state(id);
  EXPECT_NE(committed_state.find(" live=stopped "), std::string::npos) << committed_state;
  EXPECT_EQ(watch_over_passes(id, committed_state), committed_state);
}

}  // namespace
