// A failing model under the autopilot, on the real backend program with its
// worker on and its model a gateway on loopback that answers like the
// keyless mock, except for the calls a test breaks: the chapter pre-plan
// answering "{}", the prose answering nothing, the prose refused with 503,
// or the prose stopped midway. Each failing book stops in "error" after three
// failing passes, says why in Chinese, and the author's 重试 brings it back
// once the model answers again; prose stopped midway once is continued.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "fake_model_server/damage.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
#include "fake_model_server/wire.h"
#include "gateway_backend.h"
#include "infrastructure/llm/prose_continuation.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;
using vellumor::fake_model::RecordedRequest;
using vellumor::fake_model::Reply;
namespace wire = vellumor::fake_model::wire;
namespace damage = vellumor::fake_model::damage;

// Which calls the gateway breaks.
enum class Breakage {
  kNone,
  kMacroList,
  kMacroEnglish,
  kActList,
  kPreplanEmptyObject,
  kPreplanList,
  kProseEmpty,
  kProseUnavailable,
  kProseCutOnce,      // the prose stops at its length stop halfway; its continuation is whole
  kProseDroppedOnce,  // the prose's stream drops halfway; its continuation is whole
  kProseAlwaysCut,    // every prose answer, continuations too, stops at its length stop
};

// System phrases of the two prompts the tests break.
constexpr const char* kPreplanMarker = "七段式执行剧本";
// The macro planner's and the act planner's.
constexpr const char* kMacroMarker = "负责为整本书搭建宏观结构";
constexpr const char* kActMarker = "负责把长篇小说中的一幕拆成逐章计划";

std::string gateway_prompt_text(const RecordedRequest& request) {
  const nlohmann::json body = request.json();
  std::string text;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return text;
  for (const auto& message : body["messages"]) {
    if (message.is_object() && message.contains("content") && message["content"].is_string()) {
      text += message["content"].get<std::string>();
    }
  }
  return text;
}

Reply gateway_answer_with(const RecordedRequest& request, const std::string& content) {
  if (request.json().value("stream", false)) {
    return Reply::sse(wire::chat_stream(content.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{content}));
  }
  return Reply::json(wire::chat_answer(content));
}

// The text of a scripted Chat Completions answer, streamed or whole.
std::string text_of(const Reply& reply) {
  if (reply.pieces.empty()) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    return body.is_object() ? body["choices"][0]["message"].value("content", "") : "";
  }
  std::string text;
  for (const std::string& piece : reply.pieces) {
    const auto at = piece.find("data: ");
    if (at == std::string::npos) continue;
    const auto event = nlohmann::json::parse(piece.substr(at + 6), nullptr, false);
    if (!event.is_object() || !event.contains("choices")) continue;
    const auto& delta = event["choices"][0]["delta"];
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string()) {
      text += delta["content"].get<std::string>();
    }
  }
  return text;
}

// The prose a model stopped midway: the first half of the mock's chapter as
// the first answer, the rest as the answer to its continuation.
class HalvedProse {
 public:
  Reply first_half(const Reply& whole_answer, bool dropped, bool stream) {
    const std::string whole = text_of(whole_answer);
    const std::string first =
        vellumor::text::head(whole, vellumor::text::code_point_length(whole) / 2);
    std::lock_guard lock(mu_);
    whole_ = whole;
    rest_ = whole.substr(first.size());
    return damage::chat_reply(damage::Damaged{first, !dropped, dropped}, stream);
  }
  Reply rest(bool stream) {
    std::lock_guard lock(mu_);
    return damage::chat_reply(damage::Damaged{rest_}, stream);
  }
  std::string whole() {
    std::lock_guard lock(mu_);
    return whole_;
  }

 private:
  std::mutex mu_;
  std::string whole_;
  std::string rest_;
};

class AutopilotModelFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new vellumor::fake_model::FakeModelServer();
    auto mock = vellumor::fake_model::mock_answering_chat({});
    gateway_->on("POST", "/v1/chat/completions", [mock](const RecordedRequest& request) {
      const std::string prompt = gateway_prompt_text(request);
      const bool preplan = prompt.find(kPreplanMarker) != std::string::npos;
      const bool prose = prompt.find(kChapterProseMarker) != std::string::npos;
      if (preplan) preplan_calls_ += 1;
      if (prose) prose_calls_ += 1;
      switch (breakage_.load()) {
        case Breakage::kPreplanEmptyObject:
          if (preplan) return gateway_answer_with(request, "{}");
          break;
        case Breakage::kMacroList:
          if (prompt.find(kMacroMarker) != std::string::npos) {
            return gateway_answer_with(request, R"([{"title": "第一部"}, {"title": "第二部"}])");
          }
          break;
        case Breakage::kMacroEnglish:
          if (prompt.find(kMacroMarker) != std::string::npos) {
            return gateway_answer_with(
                request,
                R"({"parts": [{"title": "Part One: The Crossing", "description": "A young swordsman crosses the sea to find his master.",)"
                R"( "volumes": [{"title": "Volume One: Departure", "description": "He leaves his village and meets a stranger.",)"
                R"( "acts": [{"title": "Act One: The Ferry", "description": "A rainy night at the ferry, the first pursuers arrive.",)"
                R"( "estimated_chapters": 1}]}]}]})");
          }
          break;
        case Breakage::kActList:
          if (prompt.find(kActMarker) != std::string::npos) {
            return gateway_answer_with(request, R"([{"title": "第一章"}, {"title": "第二章"}])");
          }
          break;
        case Breakage::kPreplanList:
          if (preplan)
            return gateway_answer_with(request, R"([{"scene": "渡口"}, {"scene": "夜雨"}])");
          break;
        case Breakage::kProseEmpty:
          if (prose) return gateway_answer_with(request, "");
          break;
        case Breakage::kProseUnavailable:
          if (prose) return Reply::json(wire::error_body("service unavailable"), 503);
          break;
        case Breakage::kProseCutOnce:
        case Breakage::kProseDroppedOnce:
          if (prose) {
            const bool stream = request.json().value("stream", false);
            if (request.body.find(vellumor::llm::kContinuationMarker) != std::string::npos)
              return halved_.rest(stream);
            return halved_.first_half(mock(request), breakage_ == Breakage::kProseDroppedOnce,
                                      stream);
          }
          break;
        case Breakage::kProseAlwaysCut:
          if (prose) {
            const std::string part = "他又往前走了" + std::to_string(prose_calls_.load()) + "步，";
            return damage::chat_reply(damage::Damaged{part, true},
                                      request.json().value("stream", false));
          }
          break;
        case Breakage::kNone:
          break;
      }
      return mock(request);
    });
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url()));
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete gateway_;
    gateway_ = nullptr;
  }
  void SetUp() override {
    breakage_ = Breakage::kNone;
    preplan_calls_ = 0;
    prose_calls_ = 0;
  }

  static ordered_json call(const std::string& method, const std::string& path,
                           const ordered_json& body = nullptr) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(60, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    auto result = method == "GET"     ? client.Get(path)
                  : method == "PUT"   ? client.Put(path, payload, "application/json")
                  : method == "PATCH" ? client.Patch(path, payload, "application/json")
                                      : client.Post(path, payload, "application/json");
    if (!result) return ordered_json{{"_status", 0}};
    ordered_json answer = result->body.empty() ? ordered_json::object()
                                               : ordered_json::parse(result->body, nullptr, false);
    if (!answer.is_object()) answer = ordered_json::object();
    answer["_status"] = result->status;
    return answer;
  }
  static bool eventually(const std::function<bool()>& done, int attempts = 900) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static vellumor::persistence::DatabaseConnection& database() {
    static vellumor::persistence::DatabaseConnection handle(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
            "database");
    return handle;
  }
  static std::string book_column(const std::string& novel_id, const std::string& name) {
    auto row = database().fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?",
                                    nlohmann::json::array({novel_id}));
    return row ? (*row)["v"].dump() : "missing";
  }
  static std::string chapter_text(const std::string& novel_id, int number) {
    auto row =
        database().fetch_one("SELECT content AS v FROM chapters WHERE novel_id = ? AND number = ?",
                             nlohmann::json::array({novel_id, number}));
    return row && (*row)["v"].is_string() ? (*row)["v"].get<std::string>() : "";
  }
  // A book of one chapter, started in full-auto mode so that the worker goes
  // from planning to writing without the author.
  static void start_book(const std::string& id) {
    ASSERT_EQ(call("POST", "/api/v1/novels/",
                   ordered_json{{"novel_id", id}, {"title", "书"}, {"author", "作者"}})["_status"],
              201);
    ASSERT_EQ(call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                   ordered_json{{"auto_approve_mode", true}})["_status"],
              200);
    ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/start",
                   ordered_json{{"target_chapters", 1},
                                {"target_words_per_chapter", 1000},
                                {"max_auto_chapters", 5}})["_status"],
              200);
  }
  // The book in "error", with the status as it was then.
  static ordered_json wait_suspended(const std::string& id) {
    ordered_json status;
    eventually([&] {
      status = call("GET", "/api/v1/autopilot/" + id + "/status");
      return status.value("autopilot_status", "") == "error";
    });
    return status;
  }
  // Waits until the worker has made further passes (its heartbeat moved on
  // by more than a second), so that a call it should not make had its chance.
  static void let_worker_pass() {
    auto heartbeat = [] {
      const auto debug = call("GET", "/api/v1/autopilot/debug/shared-state");
      return debug.contains("daemon_heartbeat") && debug["daemon_heartbeat"].is_number()
                 ? debug["daemon_heartbeat"].get<double>()
                 : 0.0;
    };
    const double before = heartbeat();
    ASSERT_TRUE(eventually([&] { return heartbeat() > before + 1.0; }, 200));
  }

  static inline vellumor::fake_model::FakeModelServer* gateway_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
  static inline std::atomic<Breakage> breakage_{Breakage::kNone};
  static inline std::atomic<int> preplan_calls_{0};
  static inline std::atomic<int> prose_calls_{0};
  static inline HalvedProse halved_;
};

// Fault: a writing stage that failed raised the count but never suspended
// the book, so a model answering "{}" to the pre-plan (or nothing to the
// prose) was paid once per pass, forever, while the breaker said "closed".
TEST_F(AutopilotModelFailureTest, AFailingWritingStageSuspendsTheBookAfterThreeFailingPasses) {
  struct Case {
    const char* id;
    Breakage breakage;
    std::atomic<int>* calls;
  };
  const Case cases[] = {{"pre-plan-empty", Breakage::kPreplanEmptyObject, &preplan_calls_},
                        {"pre-plan-list", Breakage::kPreplanList, &preplan_calls_},
                        {"prose-empty", Breakage::kProseEmpty, &prose_calls_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SetUp();
    breakage_ = c.breakage;
    start_book(c.id);
    const ordered_json status = wait_suspended(c.id);
    ASSERT_EQ(status.value("autopilot_status", ""), "error") << status.dump().substr(0, 600);
    const int calls = c.calls->load();
    EXPECT_GE(calls, 3) << "one failing call per pass at least";
    EXPECT_EQ(status["consecutive_error_count"], 3);
    EXPECT_EQ(status["current_stage"], "writing") << "suspended where it failed, for the retry";
    const std::string reason = status.value("autopilot_last_error", "");
    EXPECT_EQ(reason.rfind("正文撰写失败：", 0), 0u) << reason;
    EXPECT_NE(reason.find("已连续失败 3 次，自动驾驶已挂起；请检查「模型设置」后点「重试」。"),
              std::string::npos)
        << reason;

    const auto breaker = call("GET", "/api/v1/autopilot/" + std::string(c.id) + "/circuit-breaker");
    EXPECT_EQ(breaker["status"], "open");
    EXPECT_EQ(breaker["error_count"], 3);
    EXPECT_EQ(breaker["last_error"]["message"], reason);
    EXPECT_TRUE(breaker["last_error"]["timestamp"].is_number());
    ASSERT_EQ(breaker["error_history"].size(), 3u) << breaker.dump();
    for (int index = 0; index < 3; ++index) {
      EXPECT_EQ(breaker["error_history"][index]["context"]["count"], index + 1);
      EXPECT_EQ(
          breaker["error_history"][index]["message"].get<std::string>().rfind("正文撰写失败：", 0),
          0u);
    }

    let_worker_pass();
    EXPECT_EQ(c.calls->load(), calls) << "a suspended book calls the model no more";
    EXPECT_LE(calls, 9) << "three failing passes, not one call per pass forever";
  }
}

// Fault: with the model gone mid-chapter the cockpit said "AI 请求处理失败：…
// 当前没有可继续确认的产物。" with only a stop button, and the model coming
// back did not resume the run.
TEST_F(AutopilotModelFailureTest, AModelThatCannotBeReachedIsNamedRetriedAndResumedByRetry) {
  breakage_ = Breakage::kProseUnavailable;
  start_book("model-down");
  ordered_json status;
  ASSERT_TRUE(eventually([&] {
    status = call("GET", "/api/v1/autopilot/model-down/status");
    return status.value("consecutive_error_count", 0) >= 1;
  })) << status.dump().substr(0, 600);
  const std::string first = status.value("autopilot_last_error", "");
  EXPECT_EQ(
      first.rfind("正文撰写失败：模型服务无法连接（HTTP 503：服务暂不可用）。已连续失败 1/3 次", 0),
      0u)
      << first;
  EXPECT_EQ(status["autopilot_status"], "running") << "it retries by itself first";
  const bool failed_gate = status.contains("review_gate") && status["review_gate"].is_object() &&
                           status["review_gate"].value("status", "") == "failed";
  EXPECT_FALSE(failed_gate) << "no dead end at the failed AI call: "
                            << status["review_gate"].dump();

  status = wait_suspended("model-down");
  ASSERT_EQ(status.value("autopilot_status", ""), "error") << status.dump().substr(0, 600);
  EXPECT_NE(status.value("autopilot_last_error", "").find("HTTP 503：服务暂不可用"),
            std::string::npos);
  EXPECT_TRUE(chapter_text("model-down", 1).empty());

  // The model answers again; 重试 goes on where the book failed, with its
  // own targets and cap.
  breakage_ = Breakage::kNone;
  const auto retried = call("POST", "/api/v1/autopilot/model-down/retry");
  ASSERT_EQ(retried["_status"], 200) << retried.dump();
  EXPECT_EQ(retried["current_stage"], "writing");
  EXPECT_EQ(retried["message"], "已重试：自动驾驶从失败的步骤继续");
  ASSERT_TRUE(eventually([&] { return !chapter_text("model-down", 1).empty(); }))
      << "the run resumes and writes the chapter";
  status = call("GET", "/api/v1/autopilot/model-down/status");
  EXPECT_NE(status.value("autopilot_status", ""), "error");
  EXPECT_EQ(book_column("model-down", "max_auto_chapters"), "5") << "the author's cap is kept";
  EXPECT_EQ(book_column("model-down", "target_words_per_chapter"), "1000");
  const auto breaker = call("GET", "/api/v1/autopilot/model-down/circuit-breaker");
  EXPECT_NE(breaker["status"], "open");

  // Nothing failed: nothing to retry; an unknown book is not found.
  const auto healthy = call("POST", "/api/v1/autopilot/model-down/retry");
  EXPECT_EQ(healthy["_status"], 409) << healthy.dump();
  EXPECT_EQ(healthy["message"],
            "当前没有失败的步骤可以重试：自动驾驶正常运行中或已停止，停止后请点「启动」。");
  const auto unknown = call("POST", "/api/v1/autopilot/no-such-book/retry");
  EXPECT_EQ(unknown["_status"], 404);
  EXPECT_EQ(unknown["message"], "小说不存在");
  EXPECT_EQ(call("POST", "/api/v1/autopilot/model-down/stop")["_status"], 200);
}

// Fault: a model answering a list where the macro plan's object was asked
// suspended the book with the reason in the log alone. The cockpit reads the
// status's reason: it says in Chinese what failed and what to do.
TEST_F(AutopilotModelFailureTest, AListForTheMacroPlanSuspendsTheBookWithItsReason) {
  breakage_ = Breakage::kMacroList;
  start_book("macro-list");
  const ordered_json status = wait_suspended("macro-list");
  ASSERT_EQ(status.value("autopilot_status", ""), "error") << status.dump().substr(0, 600);
  EXPECT_EQ(status["current_stage"], "macro_planning");
  const std::string reason = status.value("autopilot_last_error", "");
  EXPECT_EQ(
      reason.rfind("宏观规划失败：宏观规划未返回有效结构（模型的回答里没有可用的部、卷、幕", 0), 0u)
      << reason;
  EXPECT_NE(reason.find("已连续失败 3 次，自动驾驶已挂起"), std::string::npos) << reason;
}

// Fault: a chapter the model stopped writing halfway was stored as it was
// (about 500 of 800 characters) and counted toward the book's target. Now
// the prose is continued where it stopped and the stored chapter is whole;
// a model that always stops midway is asked a bounded number of times per
// pass, fails the step with a Chinese reason, and never yields a chapter.
TEST_F(AutopilotModelFailureTest, ProseStoppedMidwayIsContinuedIntoAWholeChapterOrNeverStored) {
  for (const Breakage breakage : {Breakage::kProseCutOnce, Breakage::kProseDroppedOnce}) {
    const std::string id =
        breakage == Breakage::kProseCutOnce ? "prose-cut-once" : "prose-dropped-once";
    SCOPED_TRACE(id);
    SetUp();
    breakage_ = breakage;
    start_book(id);
    ASSERT_TRUE(eventually([&] { return !chapter_text(id, 1).empty(); }))
        << book_column(id, "autopilot_status");
    const std::string whole = halved_.whole();
    const std::string stored = chapter_text(id, 1);
    ASSERT_GT(whole.size(), 40u);
    // The join of the two halves stands in the stored chapter as one text.
    const std::size_t half = vellumor::text::code_point_length(whole) / 2;
    const std::string seam = vellumor::text::slice(whole, static_cast<std::ptrdiff_t>(half) - 6,
                                                   static_cast<std::ptrdiff_t>(half) + 6);
    EXPECT_NE(stored.find(seam), std::string::npos) << "seam 「" << seam << "」 not in: " << stored;
    EXPECT_NE(stored.find(vellumor::text::tail(vellumor::text::rstrip(whole), 8)),
              std::string::npos)
        << "the continued end is stored";
    EXPECT_NE(book_column(id, "autopilot_status"), "\"error\"");
    EXPECT_EQ(call("POST", "/api/v1/autopilot/" + id + "/stop")["_status"], 200);
  }

  SetUp();
  breakage_ = Breakage::kProseAlwaysCut;
  start_book("prose-always-cut");
  const ordered_json status = wait_suspended("prose-always-cut");
  ASSERT_EQ(status.value("autopilot_status", ""), "error") << status.dump().substr(0, 600);
  const std::string reason = status.value("autopilot_last_error", "");
  EXPECT_NE(reason.find("输出长度上限"), std::string::npos) << reason;
  EXPECT_NE(reason.find("已连续失败 3 次，自动驾驶已挂起"), std::string::npos) << reason;
  EXPECT_TRUE(chapter_text("prose-always-cut", 1).empty())
      << "a cut chapter is never stored as written";
  const int calls = prose_calls_.load();
  let_worker_pass();
  EXPECT_EQ(prose_calls_.load(), calls) << "a suspended book calls the model no more";
  EXPECT_LE(calls, 3 * (1 + vellumor::llm::kMaxProseContinuations))
      << "continuations count toward the bound";
}

// Fault: a plan a model wrote in English was stored into a Chinese book and
// written from. The stage fails with the reason in Chinese, and the failure
// rule suspends the book.
TEST_F(AutopilotModelFailureTest, AnEnglishMacroPlanSuspendsTheBookWithItsReason) {
  breakage_ = Breakage::kMacroEnglish;
  start_book("macro-english");
  const ordered_json status = wait_suspended("macro-english");
  ASSERT_EQ(status.value("autopilot_status", ""), "error") << status.dump().substr(0, 600);
  EXPECT_EQ(status["current_stage"], "macro_planning");
  const std::string reason = status.value("autopilot_last_error", "");
  EXPECT_EQ(reason.rfind("宏观规划失败：模型返回的宏观规划大部分不是中文（中文字符只占 0%）", 0),
            0u)
      << reason;
  EXPECT_NE(reason.find("已连续失败 3 次，自动驾驶已挂起"), std::string::npos) << reason;
  const auto nodes = database().fetch_one(
      "SELECT COUNT(*) AS n FROM story_nodes WHERE novel_id = 'macro-english'");
  ASSERT_TRUE(nodes);
  EXPECT_EQ((*nodes)["n"], 0) << "nothing of the plan was stored";
}

// Fault: a list answered for the act plan suspended the book with an internal
// code for its reason. The cockpit reads the status's reason in Chinese.
TEST_F(AutopilotModelFailureTest, AListForTheActPlanSuspendsTheBookWithItsReason) {
  breakage_ = Breakage::kActList;
  start_book("act-list");
  const ordered_json status = wait_suspended("act-list");
  ASSERT_EQ(status.value("autopilot_status", ""), "error") << status.dump().substr(0, 600);
  EXPECT_EQ(status["current_stage"], "act_planning");
  EXPECT_EQ(status["consecutive_error_count"], 3);
  const std::string reason = status.value("autopilot_last_error", "");
  EXPECT_EQ(reason.rfind("幕级规划失败：模型返回的幕级章节规划不是可用的 JSON 对象", 0), 0u)
      << reason;
  EXPECT_EQ(reason.find("autopilot_"), std::string::npos) << "no internal code: " << reason;
  EXPECT_NE(reason.find("已连续失败 3 次，自动驾驶已挂起"), std::string::npos) << reason;
}

}  // namespace
