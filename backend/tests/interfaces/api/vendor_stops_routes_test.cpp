// The vendors' refusals, content-policy stops and cut answers under the real
// program, on each wire format: a gateway on loopback answers every call like the keyless
// mock and ends the answer as the row says. The bible stream, the macro plan
// stream and the desk's chapter stream fail in Chinese naming what the vendor
// did and never end "done"; act planning, by the author or by the autopilot,
// stores no chapter of a refused, filtered or cut plan; a three-chapter
// autopilot book whose chapters are refused or filtered is suspended at the
// first refusal, without retrying the same prompt, one whose chapters are cut
// off after its three tries; neither stores a chapter as completed, and both
// keep the prose that came before the stop among the chapter's versions. A
// model that writes far below the asked length completes no chapter either.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text/chinese_share.h"
#include "common/text/word_count.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
#include "fake_model_server/stops.h"
#include "gateway_backend.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;
namespace fm = vellumor::fake_model;
namespace stops = vellumor::fake_model::stops;
using stops::Format;
using stops::Stop;

// A stop as the table names it.
Stop stop_of(std::string reason, double text_share, std::string refusal, std::string reasoning,
             bool no_finish_reason) {
  Stop stop;
  stop.reason = std::move(reason);
  stop.text_share = text_share;
  stop.refusal = std::move(refusal);
  stop.reasoning = std::move(reasoning);
  stop.no_finish_reason = no_finish_reason;
  return stop;
}

// Which calls the gateway ends as the row says: all, the prose ones (an
// answer that is no JSON), or the act plans.
enum class Scope { kAll, kProse, kActPlan };

// A phrase of the act-planning node's own system text.
constexpr char kActPlanPhrase[] = "把长篇小说中的一幕拆成逐章计划";

struct Row {
  const char* name;
  Format format;
  Stop stop;
  const char* told;              // the opening of the Chinese failure
  const char* answer = nullptr;  // replaces the mock's answer (a refusal sentence)
  // A refusal or a policy stop, which the same prompt meets again; a cut
  // answer is tried again after the worker's wait.
  bool refused_again = true;
};

// The openings of the cut answers' failures.
constexpr char kCutAtLimit[] = "模型的回答没写完就停止了（达到了输出长度上限）";
constexpr char kPaused[] = "模型服务暂停了这次回答";
constexpr char kNoStopReason[] = "模型的回答结束时没有说明为何停止";

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"chat_content_filter", Format::kChat, stop_of("content_filter", 0.6, "", "", false),
       vellumor::llm::kContentPolicyStopOpening},
      {"chat_refusal_sentence",
       Format::kChat,
       {},
       vellumor::llm::kRefusedOpening,
       "抱歉，我无法协助完成这个请求。"},
      {"chat_refusal_field", Format::kChat,
       stop_of("", 0, "I'm sorry, I can't help with that.", "", false),
       vellumor::llm::kRefusedOpening},
      {"responses_content_filter", Format::kResponses,
       stop_of("content_filter", 0.6, "", "", false), vellumor::llm::kContentPolicyStopOpening},
      {"responses_refusal", Format::kResponses,
       stop_of("", 0, "I'm sorry, I can't help with that.", "", false),
       vellumor::llm::kRefusedOpening},
      {"anthropic_refusal_after_text", Format::kAnthropic, stop_of("refusal", 0.5, "", "", false),
       vellumor::llm::kRefusedOpening},
      {"anthropic_refusal_sentence",
       Format::kAnthropic,
       {},
       vellumor::llm::kRefusedOpening,
       "I'm sorry, but I can't help with that request."},
      {"gemini_safety", Format::kGemini, stop_of("SAFETY", 0.6, "", "", false),
       vellumor::llm::kContentPolicyStopOpening},
      {"gemini_blocked_prompt", Format::kGemini, stop_of("", 1.0, "SAFETY", "", false),
       vellumor::llm::kPromptBlockedOpening},
      {"responses_refusal_sentence",
       Format::kResponses,
       {},
       vellumor::llm::kRefusedOpening,
       "抱歉，我无法协助完成这个请求。"},
      {"gemini_recitation", Format::kGemini, stop_of("RECITATION", 0.5, "", "", false),
       vellumor::llm::kContentPolicyStopOpening},
      {"gemini_refusal_sentence",
       Format::kGemini,
       {},
       vellumor::llm::kRefusedOpening,
       "I'm sorry, but I can't help with that request."},
      {"chat_cut_at_length", Format::kChat, stop_of("length", 0.6, "", "", false), kCutAtLimit,
       nullptr, false},
      {"chat_done_without_finish_reason", Format::kChat, stop_of("", 0.6, "", "", true),
       kNoStopReason, nullptr, false},
      {"responses_max_output_tokens", Format::kResponses,
       stop_of("max_output_tokens", 0.6, "", "", false), kCutAtLimit, nullptr, false},
      {"anthropic_pause_turn", Format::kAnthropic, stop_of("pause_turn", 0.5, "", "", false),
       kPaused, nullptr, false},
      {"anthropic_context_window", Format::kAnthropic,
       stop_of("model_context_window_exceeded", 0.5, "", "", false), kCutAtLimit, nullptr, false},
      {"gemini_max_tokens", Format::kGemini, stop_of("MAX_TOKENS", 0.6, "", "", false), kCutAtLimit,
       nullptr, false},
  };
  return table;
}

std::string text_at(const ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

std::string column_text(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : "";
}

bool is_json_answer(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  return !parsed.is_discarded() && parsed.is_structured();
}

std::string answer_of(const fm::Reply& reply) {
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("choices") || body["choices"].empty()) return "";
  const auto& content = body["choices"][0]["message"]["content"];
  return content.is_string() ? content.get<std::string>() : "";
}

class VendorStopsRoutesTest : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new fm::FakeModelServer();
    auto mock = fm::mock_answering_chat({});
    for (Format format : {Format::kChat, Format::kResponses, Format::kAnthropic, Format::kGemini}) {
      for (const std::string& path : stops::paths(format)) {
        const bool stream_path = path.find("stream") != std::string::npos;
        gateway_->on("POST", path, [mock, format, stream_path](const fm::RecordedRequest& request) {
          const auto body = request.json();
          const bool stream = stream_path || (body.is_object() && body.value("stream", false));
          // The mock's answer to the prompt, asked as a whole Chat Completions call.
          const auto prompt = stops::prompt_of(request);
          fm::RecordedRequest whole = request;
          whole.body =
              nlohmann::json{
                  {"model", "fake-model"},
                  {"messages",
                   {{{"role", "system"}, {"content", prompt.system.empty() ? "-" : prompt.system}},
                    {{"role", "user"}, {"content", prompt.user.empty() ? "-" : prompt.user}}}}}
                  .dump();
          const fm::Reply clean = mock(whole);
          std::string answer = clean.status == 200 ? answer_of(clean) : "-";
          Stop stop;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool shaped = scope_ == Scope::kAll ||
                                (scope_ == Scope::kProse && !is_json_answer(answer)) ||
                                (scope_ == Scope::kActPlan &&
                                 prompt.system.find(kActPlanPhrase) != std::string::npos);
            if (shaped) {
              stop = stop_;
              if (!answer_.empty()) answer = answer_;
              ++shaped_calls_;
            }
          }
          return stops::reply(format, answer, stop, stream, request);
        });
      }
    }
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url()));
    database_ = new vellumor::persistence::DatabaseConnection(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
            "database");
  }
  static void TearDownTestSuite() {
    delete database_;
    delete backend_;
    delete dir_;
    delete gateway_;
  }

  static void shape_with(const Row* row, Scope scope = Scope::kAll) {
    shape_answers(row ? row->stop : Stop{}, row && row->answer ? row->answer : "", scope);
  }
  // `answer` replaces the mock's answer of a shaped call ("" keeps it).
  static void shape_answers(const Stop& stop, const std::string& answer, Scope scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = stop;
    answer_ = answer;
    scope_ = scope;
    shaped_calls_ = 0;
  }
  static int shaped_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shaped_calls_;
  }

  // The one profile, speaking `format` to the gateway.
  static void use_format(Format format) {
    ordered_json profile = {{"id", "main"},
                            {"name", "测试配置"},
                            {"api_key", "sk-test-0123456789"},
                            {"model", "fake-model"}};
    switch (format) {
      case Format::kChat:
        profile["base_url"] = gateway_->base_url() + "/v1";
        profile["use_legacy_chat_completions"] = true;
        break;
      case Format::kResponses:
        profile["base_url"] = gateway_->base_url() + "/v1";
        profile["use_legacy_chat_completions"] = false;
        break;
      case Format::kAnthropic:
        profile["base_url"] = gateway_->base_url();
        profile["protocol"] = "anthropic";
        break;
      case Format::kGemini:
        profile["base_url"] = gateway_->base_url() + "/v1beta";
        profile["protocol"] = "gemini";
        break;
    }
    const ordered_json body{{"active_profile_id", "main"}, {"profiles", {profile}}};
    ASSERT_EQ(call("PUT", "/api/v1/llm-control", body)["_status"], 200);
  }

  static ordered_json call(const std::string& method, const std::string& path,
                           const ordered_json& body = nullptr) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(60, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    auto result = method == "GET"     ? client.Get(path)
                  : method == "PATCH" ? client.Patch(path, payload, "application/json")
                  : method == "PUT"   ? client.Put(path, payload, "application/json")
                                      : client.Post(path, payload, "application/json");
    if (!result) return ordered_json{{"_status", 0}};
    ordered_json answer = ordered_json::parse(result->body, nullptr, false);
    if (!answer.is_object()) answer = ordered_json::object();
    answer["_status"] = result->status;
    return answer;
  }

  // The "data:" objects of an event stream, with the event name as "_event".
  static std::vector<ordered_json> stream(const std::string& method, const std::string& path,
                                          const ordered_json& body = nullptr) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(180, 0);
    const auto result =
        method == "GET" ? client.Get(path)
                        : client.Post(path, body.is_null() ? "" : body.dump(), "application/json");
    std::vector<ordered_json> frames;
    if (!result) {
      ADD_FAILURE() << path << ": no answer";
      return frames;
    }
    std::string event;
    std::size_t start = 0;
    while (start < result->body.size()) {
      std::size_t end = result->body.find('\n', start);
      if (end == std::string::npos) end = result->body.size();
      const std::string line = result->body.substr(start, end - start);
      start = end + 1;
      if (line.rfind("event: ", 0) == 0) event = line.substr(7);
      if (line.rfind("data: ", 0) != 0) continue;
      ordered_json data = ordered_json::parse(line.substr(6), nullptr, false);
      if (!data.is_object()) data = ordered_json{{"text", line.substr(6)}};
      data["_event"] = event;
      event.clear();
      frames.push_back(std::move(data));
    }
    return frames;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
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
    ASSERT_TRUE(eventually([&] { return heartbeat() > before + 1.0; }, std::chrono::seconds(30)));
  }

  // The stream ended with a Chinese failure that tells what the vendor did.
  static void expect_failed_telling(const std::string& where,
                                    const std::vector<ordered_json>& frames,
                                    const std::string& told) {
    ASSERT_FALSE(frames.empty()) << where;
    const ordered_json& last = frames.back();
    EXPECT_TRUE(text_at(last, "_event") == "error" || text_at(last, "type") == "error")
        << where << ": " << last.dump().substr(0, 400);
    const std::string message = text_at(last, "message");
    EXPECT_NE(message.find(told), std::string::npos) << where << ": " << message;
    EXPECT_FALSE(vellumor::text::mostly_not_chinese(message)) << where << ": " << message;
    for (const auto& frame : frames) {
      EXPECT_NE(text_at(frame, "_event"), "done") << where;
      EXPECT_NE(text_at(frame, "type"), "done") << where;
      EXPECT_EQ(frame.dump().find("全部生成完成"), std::string::npos) << where;
    }
  }

  static inline fm::FakeModelServer* gateway_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
  static inline vellumor::persistence::DatabaseConnection* database_ = nullptr;
  static inline std::mutex mutex_;
  static inline Stop stop_;
  static inline std::string answer_;
  static inline Scope scope_ = Scope::kAll;
  static inline int shaped_calls_ = 0;
};

TEST_P(VendorStopsRoutesTest, TheAuthorsStepsFailInChineseAndEndNothingAsDone) {
  const Row& row = GetParam();
  const std::string id = std::string("stops-") + row.name;
  use_format(row.format);
  shape_with(nullptr);
  ASSERT_EQ(call("POST", "/api/v1/novels/",
                 ordered_json{{"novel_id", id},
                              {"title", "渡口"},
                              {"author", "作者"},
                              {"premise", "少年渡海寻师"}})["_status"],
            201);
  // A planned tree for the act's chapter plan, made while the model answers well.
  ASSERT_EQ(call("POST", "/api/v1/novels/" + id + "/structure/create-default",
                 ordered_json{{"total_chapters", 30}})["_status"],
            200);
  const auto chapter_nodes = [&] {
    return database_
        ->fetch_all("SELECT id FROM story_nodes WHERE novel_id = ? AND node_type = 'chapter'",
                    nlohmann::json::array({id}))
        .size();
  };
  const std::size_t planned = chapter_nodes();
  shape_with(&row);

  expect_failed_telling("bible",
                        stream("POST", "/api/v1/bible/novels/" + id + "/generate-stream?stage=all"),
                        row.told);
  const auto notes = database_->fetch_all(
      "SELECT content FROM bible_style_notes WHERE novel_id = ?", nlohmann::json::array({id}));
  EXPECT_TRUE(notes.empty()) << "a refused or filtered style note is not stored: "
                             << nlohmann::json(notes).dump();

  expect_failed_telling("macro plan",
                        stream("GET", "/api/v1/planning/novels/" + id + "/macro/stream"), row.told);

  const std::string act = "/api/v1/planning/acts/act-" + id + "-1/chapters";
  const auto plan = call("POST", act + "/generate", ordered_json{{"chapter_count", 3}});
  EXPECT_EQ(plan["_status"], 502) << plan.dump();
  EXPECT_NE(text_at(plan, "message").find(row.told), std::string::npos) << plan.dump();
  expect_failed_telling("act plan", stream("GET", act + "/stream?chapter_count=3"), row.told);
  EXPECT_EQ(chapter_nodes(), planned) << "a refused or filtered act plan adds no chapter";

  const auto desk =
      stream("POST", "/api/v1/novels/" + id + "/generate-chapter-stream",
             ordered_json{{"chapter_number", 1}, {"outline", "少年在渡口等船，遇见摆渡的老人。"}});
  expect_failed_telling("desk chapter", desk, row.told);
  shape_with(nullptr);
}

TEST_P(VendorStopsRoutesTest,
       AnAutopilotBookOfRefusedOrCutChaptersIsSuspendedWithNothingCompleted) {
  const Row& row = GetParam();
  const std::string id = std::string("stops-book-") + row.name;
  use_format(row.format);
  shape_with(&row, Scope::kProse);
  ASSERT_EQ(call("POST", "/api/v1/novels/",
                 ordered_json{{"novel_id", id}, {"title", "渡口"}, {"author", "作者"}})["_status"],
            201);
  ASSERT_EQ(call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/start",
                 ordered_json{{"target_chapters", 3},
                              {"target_words_per_chapter", 500},
                              {"max_auto_chapters", 5}})["_status"],
            200);
  ordered_json status;
  ASSERT_TRUE(eventually(
      [&] {
        status = call("GET", "/api/v1/autopilot/" + id + "/status");
        return text_at(status, "autopilot_status") == "error" ||
               text_at(status, "current_stage") == "completed";
      },
      std::chrono::seconds(150)))
      << status.dump().substr(0, 1500);
  EXPECT_NE(text_at(status, "current_stage"), "completed");
  const std::string reason = text_at(status, "autopilot_last_error");
  EXPECT_NE(reason.find(row.told), std::string::npos) << reason;
  EXPECT_NE(reason.find(row.refused_again ? "自动驾驶没有重试" : "已连续失败 3 次"),
            std::string::npos)
      << reason;
  EXPECT_FALSE(vellumor::text::mostly_not_chinese(reason)) << reason;
  const int calls = shaped_calls();
  const auto completed = database_->fetch_all(
      "SELECT number FROM chapters WHERE novel_id = ? AND status = 'completed' AND length(content) "
      "> 0",
      nlohmann::json::array({id}));
  EXPECT_TRUE(completed.empty()) << nlohmann::json(completed).dump();
  // What the vendor sent before it stopped is a version of the chapter the
  // author can open, never the chapter.
  const auto unfinished = database_->fetch_all(
      "SELECT chapter_number, content FROM chapter_drafts WHERE novel_id = ? AND source = "
      "'autopilot_unfinished'",
      nlohmann::json::array({id}));
  if (row.stop.text_share > 0 && row.stop.refusal.empty() && row.answer == nullptr) {
    // One version per try: a refusal is not tried again, a cut answer three times.
    ASSERT_EQ(unfinished.size(), row.refused_again ? 1u : 3u) << nlohmann::json(unfinished).dump();
    for (const auto& version : unfinished) {
      EXPECT_EQ(version["chapter_number"], 1);
      EXPECT_GT(vellumor::text::count_words(column_text(version, "content")), 50)
          << nlohmann::json(version).dump();
    }
  } else {
    EXPECT_TRUE(unfinished.empty())
        << "a refusal is no prose to keep: " << nlohmann::json(unfinished).dump();
  }
  // The prompt is not sent again while the worker goes on passing the suspended book.
  let_worker_pass();
  EXPECT_EQ(shaped_calls(), calls);
  call("POST", "/api/v1/autopilot/" + id + "/stop");
  shape_with(nullptr);
}

TEST_P(VendorStopsRoutesTest, AnAutopilotActPlanRefusedOrFilteredStoresNoChapter) {
  const Row& row = GetParam();
  // The act is planned with a plain call, whose whole body comes at once: a
  // stream's missing end has no plain form, and what the body holds of the
  // plan is judged as any plan is.
  if (row.stop.no_finish_reason) GTEST_SKIP() << "a plain answer has no stream end to leave out";
  const std::string id = std::string("stops-act-") + row.name;
  use_format(row.format);
  shape_with(&row, Scope::kActPlan);
  ASSERT_EQ(call("POST", "/api/v1/novels/",
                 ordered_json{{"novel_id", id}, {"title", "渡口"}, {"author", "作者"}})["_status"],
            201);
  ASSERT_EQ(call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/start",
                 ordered_json{{"target_chapters", 3},
                              {"target_words_per_chapter", 500},
                              {"max_auto_chapters", 5}})["_status"],
            200);
  ordered_json status;
  ASSERT_TRUE(eventually(
      [&] {
        status = call("GET", "/api/v1/autopilot/" + id + "/status");
        return text_at(status, "autopilot_status") == "error" ||
               text_at(status, "current_stage") == "completed";
      },
      std::chrono::seconds(150)))
      << status.dump().substr(0, 1500);
  const std::string reason = text_at(status, "autopilot_last_error");
  EXPECT_NE(reason.find("幕级规划失败"), std::string::npos) << reason;
  EXPECT_NE(reason.find(row.told), std::string::npos) << reason;
  EXPECT_GT(shaped_calls(), 0);
  const auto chapters = database_->fetch_all(
      "SELECT id FROM story_nodes WHERE novel_id = ? AND node_type = 'chapter'",
      nlohmann::json::array({id}));
  EXPECT_TRUE(chapters.empty()) << nlohmann::json(chapters).dump();
  call("POST", "/api/v1/autopilot/" + id + "/stop");
  shape_with(nullptr);
}

class FarBelowTargetTest : public VendorStopsRoutesTest {};

// A model that answers every chapter with a few lines, ended normally: the
// desk hands the text over as a draft, never as "done", and a three-chapter
// autopilot book completes none of them, keeps the text as its own draft
// and is suspended after its retries with the reason in Chinese.
TEST_F(FarBelowTargetTest, ChaptersFarBelowTheirTargetAreNeverCompleted) {
  const std::string id = "stops-short";
  const std::string short_prose =
      "老人把船靠在渡口，抬头看了看天色，说今天不走了。少年没有说话，只把包袱抱得更紧。";
  use_format(Format::kChat);
  shape_with(nullptr);
  ASSERT_EQ(call("POST", "/api/v1/novels/",
                 ordered_json{{"novel_id", id}, {"title", "渡口"}, {"author", "作者"}})["_status"],
            201);
  ASSERT_EQ(call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  shape_answers(Stop{}, short_prose, Scope::kProse);

  const auto desk =
      stream("POST", "/api/v1/novels/" + id + "/generate-chapter-stream",
             ordered_json{{"chapter_number", 1}, {"outline", "少年在渡口等船，遇见摆渡的老人。"}});
  ASSERT_FALSE(desk.empty());
  for (const auto& frame : desk)
    EXPECT_NE(text_at(frame, "type"), "done") << frame.dump().substr(0, 300);
  const ordered_json& last = desk.back();
  EXPECT_EQ(text_at(last, "type"), "error") << last.dump().substr(0, 400);
  EXPECT_NE(text_at(last, "message").find("远低于目标"), std::string::npos) << last.dump();
  EXPECT_EQ(text_at(last, "partial_content"), short_prose);
  EXPECT_EQ(last.value("below_target", false), true);

  ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/start",
                 ordered_json{{"target_chapters", 3},
                              {"target_words_per_chapter", 1000},
                              {"max_auto_chapters", 5}})["_status"],
            200);
  ordered_json status;
  ASSERT_TRUE(eventually(
      [&] {
        status = call("GET", "/api/v1/autopilot/" + id + "/status");
        return text_at(status, "autopilot_status") == "error" ||
               text_at(status, "current_stage") == "completed";
      },
      std::chrono::seconds(240)))
      << status.dump().substr(0, 1500);
  EXPECT_NE(text_at(status, "current_stage"), "completed");
  const std::string reason = text_at(status, "autopilot_last_error");
  EXPECT_NE(reason.find("远低于目标 1000 字"), std::string::npos) << reason;
  EXPECT_NE(reason.find("已连续失败 3 次"), std::string::npos) << reason;
  EXPECT_FALSE(vellumor::text::mostly_not_chinese(reason)) << reason;
  const auto rows = database_->fetch_all(
      "SELECT number, status, content, autopilot_draft FROM chapters WHERE novel_id = ?",
      nlohmann::json::array({id}));
  bool drafted = false;
  for (const auto& chapter : rows) {
    EXPECT_NE(column_text(chapter, "status"), "completed") << nlohmann::json(chapter).dump();
    if (column_text(chapter, "content") == short_prose) {
      drafted = true;
      EXPECT_EQ(chapter["autopilot_draft"], 1) << nlohmann::json(chapter).dump();
    }
  }
  EXPECT_TRUE(drafted) << nlohmann::json(rows).dump();
  call("POST", "/api/v1/autopilot/" + id + "/stop");
  shape_with(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Shapes, VendorStopsRoutesTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
