// A book handed to the autopilot on the real backend program, its worker on,
// against a model gateway on loopback that answers like the keyless mock:
// the author has written two chapters and set the chapter length; the
// autopilot writes from chapter 3 at that length with its prose visible while
// it streams, is stopped during prose and writes nothing more, continues to
// its target, continues again when the target is raised, and the deleted
// book is unknown to every autopilot route. Run once as a new author does
// (全自动 off: every AI call and structure confirmation answered through the
// routes the page uses) and once with 全自动 on.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "autopilot_watch_reader.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
#include "gateway_backend.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "manuscript_http_fixture.h"

namespace {

using nlohmann::ordered_json;
namespace fm = vellumor::fake_model;
using Clock = std::chrono::steady_clock;

// The opening words of the chapter writer's system prompt.
constexpr std::size_t kPiecesBeforeHold = 12;
constexpr int kWordsPerChapter = 1000;

// Stands the first model call whose prompt carries `kChapterProseMarker` after a number of
// streamed pieces until the test lets it go, and keeps what it had sent.
class ProseHold {
 public:
  void arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    caught_ = standing_ = released_ = false;
    body_.clear();
    sent_.clear();
  }

  fm::Reply apply(const fm::RecordedRequest& request, fm::Reply reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!armed_ || caught_ || reply.status != 200 ||
          request.body.find(kChapterProseMarker) == std::string::npos)
        return reply;
      caught_ = true;
      body_ = request.body;
    }
    if (reply.pieces.empty()) {  // a whole answer stands before it is sent
      stand();
      return reply;
    }
    std::string sent;
    for (std::size_t i = 0; i < kPiecesBeforeHold && i < reply.pieces.size(); ++i)
      sent += delta_text(reply.pieces[i]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_ = sent;
    }
    reply.before_piece = [this](std::size_t index) {
      if (index == kPiecesBeforeHold) stand();
    };
    return reply;
  }

  bool wait_standing(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return standing_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    armed_ = false;
    changed_.notify_all();
  }
  std::string body() {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }
  std::string sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  // Never longer than three minutes: a test that failed half way must not
  // keep the program's call, and the gateway's thread, forever.
  void stand() {
    std::unique_lock<std::mutex> lock(mutex_);
    standing_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(3), [&] { return released_; });
  }
  // The text of one Chat Completions stream event ("data: {...}").
  static std::string delta_text(const std::string& event) {
    const auto start = event.find("data: ");
    if (start == std::string::npos) return "";
    const auto data = nlohmann::json::parse(event.substr(start + 6), nullptr, false);
    if (!data.is_object() || !data.contains("choices") || data["choices"].empty()) return "";
    const auto& delta = data["choices"][0].value("delta", nlohmann::json::object());
    return delta.contains("content") && delta["content"].is_string()
               ? delta["content"].get<std::string>()
               : "";
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, caught_ = false, standing_ = false, released_ = false;
  std::string body_, sent_;
};

class AutopilotHandoverTest : public ManuscriptHttpTest,
                              public ::testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new fm::FakeModelServer();
    hold_ = new ProseHold();
    const fm::MockAnswerPace pace{.piece_delay_ms = 20, .piece_chars = 8, .max_pieces = 40};
    for (const std::string prefix : {"", "/v1"}) {
      gateway_->on("POST", prefix + "/chat/completions",
                   [answer = fm::mock_answering_chat(pace)](const fm::RecordedRequest& request) {
                     return hold_->apply(request, answer(request));
                   });
    }
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(start_worker_backend_against(
        *backend_, gateway_->base_url(),
        // The author's saved chapters are digested (with model calls) half a
        // second after, not during the watch after the stop, whose calls count.
        {{"CHAPTER_AFTERMATH_QUIET_SECONDS", "0.5"}}));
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
    delete hold_;
    hold_ = nullptr;
  }
  void TearDown() override { hold_->release(); }

  static std::string route(const std::string& id, const std::string& name) {
    return "/api/v1/autopilot/" + id + "/" + name;
  }
  static std::string text_of(const ordered_json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string()
               ? object[key].get<std::string>()
               : "";
  }

  // The book's chapters as stored: number, title, status and text.
  static nlohmann::json chapters(const std::string& id) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : database_->fetch_all("SELECT number, title, status, content FROM "
                                                "chapters WHERE novel_id = ? ORDER BY number",
                                                nlohmann::json::array({id}))) {
      rows.push_back(row);
    }
    return rows;
  }
  static std::string chapter_text(const std::string& id, int number) {
    const auto row =
        database_->fetch_one("SELECT content FROM chapters WHERE novel_id = ? AND number = ?",
                             nlohmann::json::array({id, number}));
    return row && (*row)["content"].is_string() ? (*row)["content"].get<std::string>() : "";
  }
  static std::string novel_column(const std::string& id, const std::string& name) {
    const auto row = database_->fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?",
                                          nlohmann::json::array({id}));
    return !row                      ? "missing"
           : (*row)["v"].is_string() ? (*row)["v"].get<std::string>()
                                     : (*row)["v"].dump();
  }

  static bool within(std::chrono::seconds bound, const std::function<bool()>& done) {
    for (const auto until = Clock::now() + bound; Clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  // What the page does for a book that waits for its author, one step: the AI
  // call the status names is run, accepted or committed in the request panel
  // (the store's own order), and a structure waiting for confirmation is
  // confirmed.
  static void answer_gates(const std::string& id) {
    ordered_json status = call("GET", route(id, "status")).body;
    const std::string session = text_of(status, "active_invocation_session_id");
    if (!session.empty()) {
      const std::string base = "/api/v1/ai-invocations/" + session;
      ordered_json answer = call("GET", base).body;
      const std::string next = text_of(answer, "next_action");
      if (next == "pre_call_review_required") {
        call("POST", base + "/resume", ordered_json{{"resumed_by", "user"}});
        return;
      }
      if (next == "acceptance_required" && answer["attempt"].is_object()) {
        call("POST", base + "/accept",
             ordered_json{{"attempt_id", answer["attempt"]["id"]}, {"accepted_by", "user"}});
        return;
      }
      if (next == "commit_required" && answer["decision"].is_object()) {
        call("POST", base + "/commits", ordered_json{{"decision_id", answer["decision"]["id"]}});
        return;
      }
    }
    const ordered_json gate = status.value("review_gate", ordered_json());
    if (status.value("needs_review", false) && gate.is_object() &&
        gate.value("can_resume", false)) {
      call("POST", route(id, "resume"));
    }
  }

  // Lets the book go on (answering its author's gates unless 全自动 is on)
  // until `done` holds; at most `bound`. A book suspended after its
  // failures ends the wait at once.
  bool run_until(const std::string& id, std::chrono::seconds bound,
                 const std::function<bool()>& done) const {
    bool suspended = false;
    return within(bound,
                  [&] {
                    if (done()) return true;
                    if ((suspended = novel_column(id, "autopilot_status") == "error")) return true;
                    if (!GetParam()) answer_gates(id);
                    return false;
                  }) &&
           !suspended;
  }

  // The status route and the database tell the same: the status, the
  // completed chapters, the chapters with text, the target.
  static void expect_status_agrees_with_database(const std::string& id) {
    ordered_json status;
    std::string stored, shown;
    const bool agree = within(std::chrono::seconds(10), [&] {
      status = call("GET", route(id, "status")).body;
      const auto counts = database_->fetch_one(
          "SELECT SUM(status = 'completed') AS completed, SUM(LENGTH(TRIM(COALESCE(content, ''))) "
          "> 0) AS written "
          "FROM chapters WHERE novel_id = ?",
          nlohmann::json::array({id}));
      stored = novel_column(id, "autopilot_status") + " " + (*counts)["completed"].dump() + " " +
               (*counts)["written"].dump() + " " + novel_column(id, "target_chapters");
      shown = text_of(status, "autopilot_status") + " " + status["completed_chapters"].dump() +
              " " + status["manuscript_chapters"].dump() + " " + status["target_chapters"].dump();
      return stored == shown;
    });
    EXPECT_TRUE(agree) << "database: " << stored << "; status route: " << shown << "\n"
                       << status.dump().substr(0, 600);
  }

  // What the status route says the book is doing, for a failure message.
  static std::string doing(const std::string& id) {
    const ordered_json status = call("GET", route(id, "status")).body;
    ordered_json brief = ordered_json::object();
    for (const char* key :
         {"autopilot_status", "current_stage", "writing_substep", "writing_substep_label",
          "current_chapter_number", "completed_chapters", "manuscript_chapters", "target_chapters",
          "active_invocation_operation", "active_invocation_status", "review_gate",
          "autopilot_last_error", "autopilot_stop_reason"}) {
      if (status.is_object() && status.contains(key)) brief[key] = status[key];
    }
    return brief.dump();
  }

  // The status and the opening of an answer that may be an endless event
  // stream: read until its first piece, then let go.
  static Answer opening(const std::string& method, const std::string& path) {
    if (method != "GET") return call(method, path);
    httplib::Client client = backend_->client();
    client.set_read_timeout(10, 0);
    Answer answer;
    std::string body;
    client.Get(
        path,
        [&](const httplib::Response& response) {
          answer.status = response.status;
          return true;
        },
        [&](const char* data, std::size_t length) {
          body.append(data, length);
          return false;
        });
    answer.body = ordered_json::parse(body, nullptr, false);
    return answer;
  }

  std::string log_tail() const {
    std::ifstream in(backend_->log_file());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

  static inline fm::FakeModelServer* gateway_ = nullptr;
  static inline ProseHold* hold_ = nullptr;
  static inline vellumor::persistence::DatabaseConnection* database_ = nullptr;
};

TEST_P(AutopilotHandoverTest,
       TheAuthorsChaptersStayTheAutopilotStopsWhenToldContinuesAndForgetsADeletedBook) {
  const std::string id = GetParam() ? "handover-auto" : "handover-author";
  const std::string chapters_route = "/api/v1/novels/" + id + "/chapters";
  create_novel(id, {{"target_chapters", 3}, {"target_words_per_chapter", kWordsPerChapter}});
  // 第1章 written and then saved again at the desk; 第2章 a draft as typed.
  ASSERT_EQ(call("POST", chapters_route,
                 ordered_json{{"chapter_id", id + "-1"},
                              {"number", 1},
                              {"title", "第1章 雨夜"},
                              {"content", "雨落了一夜。"}})
                .status,
            201);
  ASSERT_EQ(call("PUT", chapters_route + "/1",
                 ordered_json{{"content", "雨落了一夜，灯还亮着。她没有回来。"}})
                .status,
            200);
  ASSERT_EQ(call("POST", chapters_route,
                 ordered_json{{"chapter_id", id + "-2"},
                              {"number", 2},
                              {"title", "第2章 渡口"},
                              {"content", "渡口只剩一只船。"}})
                .status,
            201);
  const nlohmann::json authored = chapters(id);
  ASSERT_EQ(authored.size(), 2u) << authored.dump();
  const auto authored_untouched = [&] {
    const nlohmann::json now = chapters(id);
    for (std::size_t i = 0; i < authored.size(); ++i) {
      if (now.size() <= i || now[i]["title"] != authored[i]["title"] ||
          now[i]["content"] != authored[i]["content"]) {
        return false;
      }
    }
    return true;
  };
  if (GetParam()) {
    ASSERT_EQ(call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                   ordered_json{{"auto_approve_mode", true}})
                  .status,
              200);
  }

  // Start as the cockpit's dialog does; the chapter writer's call stands after its first pieces.
  hold_->arm();
  const auto started = call("POST", route(id, "start"),
                            ordered_json{{"max_auto_chapters", 23},
                                         {"target_chapters", 3},
                                         {"target_words_per_chapter", kWordsPerChapter}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(text_of(started.body, "message"),
            "自动驾驶已启动，目标 3 章 × 1000 字/章（保护上限 23 章）");
  ASSERT_TRUE(run_until(id, std::chrono::minutes(4),
                        [&] { return hold_->wait_standing(std::chrono::seconds(0)); }))
      << "the chapter writer was never called: " << doing(id) << log_tail();
  EXPECT_NE(hold_->body().find("篇幅约 " + std::to_string(kWordsPerChapter) + " 字"),
            std::string::npos)
      << "the prose prompt asks for the book's chapter length: " << hold_->body().substr(0, 1500);

  // While the call stands: chapter 3 is the one being written, its prose is on the chapter stream.
  ordered_json status;
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
    status = call("GET", route(id, "status")).body;
    return status["current_chapter_number"] == 3 && status["autopilot_status"] == "running";
  })) << status.dump().substr(0, 800);
  std::string shown;
  int announced = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  const WatchedStream stream =
      read_watch(*backend_, route(id, "chapter-stream"), [&](const auto& frames) {
        for (const auto& frame : frames) {
          const auto& metadata = frame.value("metadata", ordered_json::object());
          if (frame["type"] == "chapter_start" && announced == 0)
            announced = metadata.value("chapter_number", 0);
          if (frame["type"] != "chapter_chunk") continue;
          if (metadata.contains("content"))
            shown = text_of(metadata, "content");
          else
            shown += text_of(metadata, "chunk");
        }
        if (!shown.empty() || Clock::now() > give_up) return true;
        shown.clear();
        announced = 0;
        return false;
      });
  std::vector<std::string> types;
  for (const auto& frame : stream.frames) types.push_back(frame.value("type", ""));
  ASSERT_FALSE(stream.frames.empty());
  EXPECT_EQ(stream.frames.front()["type"], "connected");
  EXPECT_EQ(announced, 3) << testing::PrintToString(types);
  ASSERT_FALSE(shown.empty()) << "the prose shows while it streams: "
                              << testing::PrintToString(types);
  const std::string sent = hold_->sent();
  EXPECT_NE(sent.find(shown.substr(0, std::min<std::size_t>(shown.size(), 24))), std::string::npos)
      << "shown: " << shown.substr(0, 120) << "\nsent: " << sent.substr(0, 120);
  EXPECT_TRUE(authored_untouched()) << chapters(id).dump().substr(0, 600);

  // ⏹ 停止 while the prose stands: from then on nothing is written and nothing restarts it.
  const auto stopped = call("POST", route(id, "stop"));
  ASSERT_EQ(stopped.status, 200) << stopped.body.dump();
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
    return call("GET", route(id, "status")).body["autopilot_status"] == "stopped" &&
           novel_column(id, "autopilot_status") == "stopped";
  })) << novel_column(id, "autopilot_status");
  const nlohmann::json at_stop = chapters(id);
  const std::size_t calls_at_stop = gateway_->requests().size();
  hold_->release();
  // The worker passes every 0.2 s and writes its heartbeat each pass: seeing
  // 50 different heartbeats means at least 50 passes went by (about 10 s,
  // where the author saw the next chapter start after 20 s without the short
  // poll), each of which could have written or restarted the book.
  std::set<double> passes;
  std::string seen;
  const bool held_still = within(std::chrono::seconds(90), [&] {
    ordered_json now = call("GET", route(id, "status")).body;
    if (now["daemon_heartbeat_at"].is_number())
      passes.insert(now["daemon_heartbeat_at"].get<double>());
    if (now["autopilot_status"] != "stopped" || novel_column(id, "autopilot_status") != "stopped" ||
        chapters(id) != at_stop) {
      seen = now.dump().substr(0, 600) + "\nchapters: " + chapters(id).dump().substr(0, 600);
      return true;
    }
    return passes.size() >= 50;
  });
  EXPECT_TRUE(held_still && seen.empty()) << "after the stop: " << seen;
  EXPECT_GE(passes.size(), 50u) << "the worker stopped passing";
  EXPECT_EQ(gateway_->requests().size(), calls_at_stop) << "no model call after the stop";
  expect_status_agrees_with_database(id);

  // Started again, it writes chapter 3 and finishes the book at its target.
  ASSERT_EQ(call("POST", route(id, "start"), ordered_json{{"target_chapters", 3}}).status, 200);
  ASSERT_TRUE(run_until(id, std::chrono::minutes(4),
                        [&] {
                          return novel_column(id, "current_stage") == "completed" &&
                                 novel_column(id, "autopilot_status") == "stopped";
                        }))
      << doing(id) << log_tail();
  EXPECT_FALSE(chapter_text(id, 3).empty());
  expect_status_agrees_with_database(id);

  // The finished book's target raised: it continues with chapter 4.
  const auto raised = call("POST", route(id, "start"), ordered_json{{"target_chapters", 4}});
  ASSERT_EQ(raised.status, 200) << raised.body.dump();
  EXPECT_EQ(text_of(raised.body, "message"),
            "自动驾驶已启动，目标 4 章 × 1000 字/章（保护上限 9999 章）");
  ASSERT_TRUE(run_until(id, std::chrono::minutes(4),
                        [&] {
                          return !chapter_text(id, 4).empty() &&
                                 novel_column(id, "current_stage") == "completed" &&
                                 novel_column(id, "autopilot_status") == "stopped";
                        }))
      << doing(id) << log_tail();
  EXPECT_TRUE(authored_untouched()) << chapters(id).dump().substr(0, 600);
  EXPECT_EQ(chapter_text(id, 5), "") << "nothing beyond the target";
  int prose_call = 0;
  for (const auto& request : gateway_->requests()) {
    if (request.body.find(kChapterProseMarker) == std::string::npos) continue;
    ++prose_call;
    const auto asked = request.body.find("篇幅约");
    EXPECT_NE(request.body.find("篇幅约 " + std::to_string(kWordsPerChapter) + " 字"),
              std::string::npos)
        << "every chapter asks for the book's length; prose call " << prose_call << " asks "
        << (asked == std::string::npos ? std::string("no length") : request.body.substr(asked, 24));
  }
  expect_status_agrees_with_database(id);

  // Deleted: every autopilot route of the book says it does not exist, and none brings it back.
  const auto deleted = call("DELETE", "/api/v1/novels/" + id);
  ASSERT_LT(deleted.status, 300) << deleted.body.dump();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "status"},         {"POST", "start"}, {"POST", "stop"},  {"POST", "resume"},
      {"GET", "chapter-stream"}, {"GET", "events"}, {"GET", "stream"}, {"GET", "log-stream"}};
  for (const auto& [method, name] : routes) {
    const auto answer = opening(method, route(id, name));
    EXPECT_EQ(answer.status, 404) << method << " " << name << ": "
                                  << answer.body.dump().substr(0, 300);
    // The status route's text may add "或未加载".
    EXPECT_EQ(text_of(answer.body, "detail").rfind("小说不存在", 0), 0u) << method << " " << name;
  }
  EXPECT_EQ(call("GET", route(id, "status")).status, 404)
      << "no route made a record of the deleted book";
  EXPECT_EQ(novel_column(id, "id"), "missing");
  EXPECT_EQ(chapters(id).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, AutopilotHandoverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? std::string("FullAuto")
                                             : std::string("AuthorApproves");
                         });

}  // namespace
