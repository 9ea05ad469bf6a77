// Every way a real model damages its answers (fake_model_server/damage.h),
// alone and mixed, under the autopilot of the real program: a gateway on
// loopback answers every call like the keyless mock and damages the answer
// before it goes out, in the Chat Completions wire format, streamed or whole
// as asked. A book of two chapters either completes with clean stored data
// (no template token, think block, courtesy line or sign-off, no text that
// opens with blank lines, in any text of the book's rows) or is suspended
// with a Chinese reason that names the step, after a bounded number of model
// calls and with no call after it (with empty prose a book once made 361
// calls in 200 s).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text/chinese_share.h"
#include "domain/ports/prompt.h"
#include "fake_model_server/damage.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
#include "fake_model_server/wire.h"
#include "gateway_backend.h"
#include "infrastructure/llm/providers/mock_node_answers.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;
namespace fm = vellumor::fake_model;
namespace damage = vellumor::fake_model::damage;
using damage::Mode;

// What no stored text may hold: leaked template tokens, reasoning, and the
// chat wrapping the damage puts around an answer.
const std::vector<std::string> kForbidden = {"<|im_end|>", "<|endoftext|>",   "</s>",
                                             "<think>",    "</think>",        "好的，下面是",
                                             "希望你喜欢", "如需修改请告诉我"};

// Texts that record what the model said and what was asked, not the book:
// traces, invocation records, the prompt library and the settings.
const std::vector<std::string> kRecordTablePrefixes = {
    "ai_trace",         "engine_traces", "ai_invocation",     "ai_adoption",
    "invocation_specs", "prompt_",       "variable_registry", "variable_definitions",
    "variable_lineage", "llm_",          "embedding_config",  "migrations_applied",
    "sqlite_"};

// How a book's rows name it, by the column a table has.
struct BookLink {
  const char* column;
  const char* where;
};
const BookLink kBookLinks[] = {
    {"novel_id", "novel_id = ?"},
    {"story_id", "story_id = ?"},
    {"chapter_id", "chapter_id IN (SELECT id FROM chapters WHERE novel_id = ?)"},
    {"knowledge_id", "knowledge_id IN (SELECT id FROM knowledge WHERE novel_id = ?)"},
    {"scope_key", "instr(scope_key, ?) > 0"},
};

enum class Scope { kEveryAnswer, kProseOnly };
enum class Outcome { kCompletes, kSuspends, kEither };

struct Row {
  const char* name;
  std::vector<Mode> modes;
  Scope scope;
  Outcome outcome;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// The rows of the matrix. A row whose mode no answer can survive suspends;
// one whose damage the reader must take off completes.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"clean", {}, Scope::kEveryAnswer, Outcome::kCompletes},
      {"think_block", {Mode::kThinkBlock}, Scope::kEveryAnswer, Outcome::kCompletes},
      {"template_tokens", {Mode::kTemplateTokens}, Scope::kEveryAnswer, Outcome::kCompletes},
      {"preamble_sign_off", {Mode::kPreambleSignOff}, Scope::kEveryAnswer, Outcome::kCompletes},
      {"sloppy_json", {Mode::kSloppyJson}, Scope::kEveryAnswer, Outcome::kCompletes},
      {"first_byte_delay", {Mode::kFirstByteDelay}, Scope::kEveryAnswer, Outcome::kCompletes},
      {"mixed",
       {Mode::kThinkBlock, Mode::kTemplateTokens, Mode::kPreambleSignOff, Mode::kSloppyJson},
       Scope::kEveryAnswer,
       Outcome::kCompletes},
      // Every structured step reads its answer inside one wrapper key.
      {"wrapper_key", {Mode::kWrapperKey}, Scope::kEveryAnswer, Outcome::kCompletes},
      {"list_for_object", {Mode::kListForObject}, Scope::kEveryAnswer, Outcome::kSuspends},
      {"empty", {Mode::kEmpty}, Scope::kEveryAnswer, Outcome::kSuspends},
      {"cut_at_length", {Mode::kCutAtLength}, Scope::kEveryAnswer, Outcome::kSuspends},
      {"dropped_connection", {Mode::kDroppedConnection}, Scope::kEveryAnswer, Outcome::kSuspends},
      {"english", {Mode::kEnglish}, Scope::kEveryAnswer, Outcome::kSuspends},
      {"empty_prose", {Mode::kEmpty}, Scope::kProseOnly, Outcome::kSuspends},
      // Cut prose is continued, but every continuation is cut as well: no
      // chapter is stored as complete and the bounded retries suspend.
      {"cut_prose", {Mode::kCutAtLength}, Scope::kProseOnly, Outcome::kSuspends},
      {"dropped_prose", {Mode::kDroppedConnection}, Scope::kProseOnly, Outcome::kSuspends},
      {"english_prose", {Mode::kEnglish}, Scope::kProseOnly, Outcome::kSuspends},
  };
  return table;
}

// How each failing step begins its reason in the status.
const std::vector<std::string> kStepReasons = {"宏观规划失败：", "幕级规划失败：", "正文撰写失败：",
                                               "章节审计失败："};

// A failing step gets three passes of at most three calls each; a clean book
// of two chapters makes about thirty calls in all.
constexpr int kMostCallsOfOneStep = 9;
constexpr int kMostCallsOfABook = 60;

// The text at `key`, "" when it is missing or not a text.
std::string text_at(const ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool is_json_answer(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  return !parsed.is_discarded() && parsed.is_structured();
}

// The system and user texts of a Chat Completions body.
vellumor::domain::Prompt prompt_of(const nlohmann::json& body) {
  std::string system, user;
  if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
    for (const auto& message : body["messages"]) {
      if (!message.is_object() || !message.contains("content") || !message["content"].is_string())
        continue;
      std::string& into = message.value("role", "") == "system" ? system : user;
      into += message["content"].get<std::string>();
    }
  }
  return vellumor::domain::Prompt(system.empty() ? "-" : system, user.empty() ? "-" : user);
}

// The answer text of the mock's whole (not streamed) Chat Completions reply.
std::string answer_of(const fm::Reply& reply) {
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("choices") || body["choices"].empty()) return "";
  const auto& content = body["choices"][0]["message"]["content"];
  return content.is_string() ? content.get<std::string>() : "";
}

class ModelDamageMatrixTest : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new fm::FakeModelServer();
    auto mock = fm::mock_answering_chat({});
    gateway_->on("POST", "/v1/chat/completions", [mock](const fm::RecordedRequest& request) {
      nlohmann::json body = request.json();
      const bool stream = body.is_object() && body.value("stream", false);
      // The mock's whole answer, damaged here as this row asks.
      fm::RecordedRequest whole = request;
      if (body.is_object()) body["stream"] = false;
      whole.body = body.dump();
      const fm::Reply clean = mock(whole);
      if (clean.status != 200) return clean;
      const std::string answer = answer_of(clean);
      const auto node = vellumor::llm::mock_node_of(prompt_of(body));
      std::vector<Mode> modes;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_[node ? std::string(*node) : std::string("other")] += 1;
        if (scope_ == Scope::kEveryAnswer || !is_json_answer(answer)) modes = modes_;
      }
      damage::Options options;
      options.first_byte_delay_ms = first_byte_delay_ms_;
      return damage::chat_reply(damage::apply(modes, answer, options), stream);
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
    delete database_;
    database_ = nullptr;
    delete backend_;
    backend_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete gateway_;
    gateway_ = nullptr;
  }

  static void damage_with(const Row& row) {
    std::lock_guard<std::mutex> lock(mutex_);
    modes_ = row.modes;
    scope_ = row.scope;
    calls_.clear();
  }
  static std::map<std::string, int> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  static int total(const std::map<std::string, int>& calls) {
    int sum = 0;
    for (const auto& [node, count] : calls) sum += count;
    return sum;
  }

  static ordered_json call(const std::string& method, const std::string& path,
                           const ordered_json& body = nullptr) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(60, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    auto result = method == "GET"     ? client.Get(path)
                  : method == "PATCH" ? client.Patch(path, payload, "application/json")
                                      : client.Post(path, payload, "application/json");
    if (!result) return ordered_json{{"_status", 0}};
    ordered_json answer = ordered_json::parse(result->body, nullptr, false);
    if (!answer.is_object()) answer = ordered_json::object();
    answer["_status"] = result->status;
    return answer;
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

  // Every text of the book's rows that holds a forbidden text or opens with
  // a blank line, as "table.column: text"; JSON texts are read down to their
  // strings.
  static std::vector<std::string> unclean_texts(const std::string& novel_id) {
    std::vector<std::string> found;
    const auto check = [&](const std::string& where, const std::string& text) {
      for (const std::string& bad : kForbidden) {
        if (text.find(bad) != std::string::npos)
          found.push_back(where + " holds " + bad + ": " + text.substr(0, 160));
      }
      const auto line_end = text.find('\n');
      if (line_end != std::string::npos && text.find_first_not_of(" \t\r") >= line_end) {
        found.push_back(where + " opens with a blank line: " + text.substr(0, 160));
      }
    };
    std::function<void(const std::string&, const nlohmann::json&)> strings =
        [&](const std::string& where, const nlohmann::json& value) {
          if (value.is_string()) check(where, value.get<std::string>());
          if (value.is_structured()) {
            for (const auto& item : value) strings(where, item);
          }
        };
    for (const auto& table :
         database_->fetch_all("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      const std::string name = table["name"].get<std::string>();
      bool record = false;
      for (const auto& prefix : kRecordTablePrefixes) record = record || name.rfind(prefix, 0) == 0;
      if (record) continue;
      std::vector<std::string> columns;
      for (const auto& column : database_->fetch_all("SELECT name FROM pragma_table_info(?)",
                                                     nlohmann::json::array({name}))) {
        columns.push_back(column["name"].get<std::string>());
      }
      std::string where = name == "novels" ? "id = ?" : "";
      for (const BookLink& link : kBookLinks) {
        if (where.empty() &&
            std::find(columns.begin(), columns.end(), link.column) != columns.end())
          where = link.where;
      }
      if (where.empty()) continue;  // not a book's table
      for (const auto& row : database_->fetch_all("SELECT * FROM \"" + name + "\" WHERE " + where,
                                                  nlohmann::json::array({novel_id}))) {
        for (const auto& [column, value] : row.items()) {
          if (!value.is_string()) continue;
          const std::string place = name + "." + column;
          const std::string text = value.get<std::string>();
          check(place, text);
          const auto parsed = nlohmann::json::parse(text, nullptr, false);
          if (!parsed.is_discarded() && parsed.is_structured()) strings(place, parsed);
        }
      }
    }
    return found;
  }

  static inline fm::FakeModelServer* gateway_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
  static inline vellumor::persistence::DatabaseConnection* database_ = nullptr;
  static inline std::mutex mutex_;
  static inline std::vector<Mode> modes_;
  static inline Scope scope_ = Scope::kEveryAnswer;
  static inline std::map<std::string, int> calls_;
  static inline std::atomic<int> first_byte_delay_ms_{400};
};

TEST_P(ModelDamageMatrixTest, TheAutopilotStoresCleanDataOrSuspendsNamingTheStep) {
  const Row& row = GetParam();
  const std::string id = std::string("damage-") + row.name;
  damage_with(row);
  ASSERT_EQ(call("POST", "/api/v1/novels/",
                 ordered_json{{"novel_id", id}, {"title", "渡口"}, {"author", "作者"}})["_status"],
            201);
  ASSERT_EQ(call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/start",
                 ordered_json{{"target_chapters", 2},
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
      << "neither completed nor suspended: " << status.dump().substr(0, 1500);
  const bool completed = text_at(status, "current_stage") == "completed";
  if (row.outcome == Outcome::kCompletes) {
    EXPECT_TRUE(completed) << text_at(status, "autopilot_last_error");
  }
  if (row.outcome == Outcome::kSuspends) {
    EXPECT_FALSE(completed);
  }

  const auto stored = database_->fetch_all(
      "SELECT number, status, content FROM chapters WHERE novel_id = ? AND length(content) > 0 "
      "ORDER BY number",
      nlohmann::json::array({id}));
  if (completed) {
    EXPECT_EQ(stored.size(), 2u) << "the two chapters of the target, with text";
  } else {
    const std::string reason = text_at(status, "autopilot_last_error");
    bool names_step = false;
    for (const std::string& step : kStepReasons)
      names_step = names_step || reason.rfind(step, 0) == 0;
    EXPECT_TRUE(names_step) << reason;
    EXPECT_NE(reason.find("已连续失败 3 次，自动驾驶已挂起"), std::string::npos) << reason;
    EXPECT_FALSE(vellumor::text::mostly_not_chinese(reason)) << reason;
    for (const char* raw :
         {"Failed", "failed", "rror", "xception", "_requires", "autopilot_", "stream"}) {
      EXPECT_EQ(reason.find(raw), std::string::npos) << "raw text in the reason: " << reason;
    }
  }
  // A cut answer is never a complete chapter, however often it is continued.
  const bool cuts_prose =
      std::find(row.modes.begin(), row.modes.end(), Mode::kCutAtLength) != row.modes.end() ||
      std::find(row.modes.begin(), row.modes.end(), Mode::kDroppedConnection) != row.modes.end();
  if (cuts_prose) {
    EXPECT_FALSE(completed);
    for (const auto& chapter : stored)
      EXPECT_NE(chapter["status"], "completed") << "chapter " << chapter["number"];
  }

  for (const std::string& text : unclean_texts(id)) ADD_FAILURE() << text;

  // Calls stay bounded, and a suspended book makes none.
  const auto made = calls();
  for (const auto& [node, count] : made) {
    EXPECT_LE(count, kMostCallsOfOneStep) << node << " was called " << count << " times";
  }
  EXPECT_LE(total(made), kMostCallsOfABook);
  if (!completed) {
    let_worker_pass();
    EXPECT_EQ(total(calls()), total(made)) << "a suspended book calls the model no more";
  }
  call("POST", "/api/v1/autopilot/" + id + "/stop");
}

INSTANTIATE_TEST_SUITE_P(DamageModes, ModelDamageMatrixTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// The author's own steps against the same gateway: the bible stream, the
// macro plan stream, an act's chapter plan and the desk's chapter stream.
class ModelDamageRoutesTest : public ModelDamageMatrixTest {
 protected:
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
    EXPECT_EQ(result->status, 200) << path << ": " << result->body.substr(0, 300);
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
  static bool is_error(const ordered_json& frame) {
    return text_at(frame, "_event") == "error" || text_at(frame, "type") == "error";
  }
  // A failure the author reads: Chinese, without a parser's or a provider's
  // English.
  static void expect_told_in_chinese(const std::string& where, const std::string& message) {
    EXPECT_FALSE(message.empty()) << where;
    EXPECT_FALSE(vellumor::text::mostly_not_chinese(message)) << where << ": " << message;
    for (const char* raw :
         {"LLM", "Failed", "failed", "rror", "xception", "Extra inputs", "_requires"}) {
      EXPECT_EQ(message.find(raw), std::string::npos) << where << " shows raw text: " << message;
    }
  }
  static void expect_clean(const std::string& where, const std::string& text) {
    for (const std::string& bad : kForbidden)
      EXPECT_EQ(text.find(bad), std::string::npos) << where << ": " << text;
    EXPECT_NE(text.find_first_not_of(" \t\r\n"), std::string::npos) << where << " is blank";
    EXPECT_EQ(text.find_first_not_of(" \t\r\n"), 0u)
        << where << " opens with blanks: " << text.substr(0, 80);
  }
};

TEST_P(ModelDamageRoutesTest, EachStepStoresCleanDataOrSaysInChineseWhatFailed) {
  const Row& row = GetParam();
  const std::string id = std::string("route-") + row.name;
  const Row clean{"clean", {}, Scope::kEveryAnswer, Outcome::kCompletes};
  // Longer than the streams' waiting beat, so that a silent model is shown.
  first_byte_delay_ms_ = 3500;
  damage_with(clean);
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
  damage_with(row);
  // A damage the reader takes off leaves every step successful.
  const bool must_succeed = row.outcome == Outcome::kCompletes;

  // The bible: every part stored clean, or a Chinese failure.
  const auto bible = stream("POST", "/api/v1/bible/novels/" + id + "/generate-stream?stage=all");
  ASSERT_FALSE(bible.empty());
  if (is_error(bible.back())) {
    EXPECT_FALSE(must_succeed) << "bible: " << text_at(bible.back(), "message");
    expect_told_in_chinese("bible", text_at(bible.back(), "message"));
  } else {
    EXPECT_EQ(text_at(bible.back(), "_event"), "done") << bible.back().dump();
  }

  // The macro plan streamed: a plan of clean texts, or a Chinese failure.
  const auto macro = stream("GET", "/api/v1/planning/novels/" + id + "/macro/stream");
  ASSERT_FALSE(macro.empty());
  if (is_error(macro.back())) {
    EXPECT_FALSE(must_succeed) << "macro plan: " << text_at(macro.back(), "message");
    expect_told_in_chinese("macro plan", text_at(macro.back(), "message"));
  } else {
    ASSERT_EQ(text_at(macro.back(), "_event"), "done") << macro.back().dump().substr(0, 300);
    EXPECT_TRUE(macro.back().contains("structure") && !macro.back()["structure"].empty())
        << macro.back().dump();
    std::function<void(const ordered_json&)> strings = [&](const ordered_json& value) {
      if (value.is_string()) expect_clean("macro plan", value.get<std::string>());
      if (value.is_structured()) {
        for (const auto& item : value) strings(item);
      }
    };
    strings(macro.back()["structure"]);
  }

  // The first act's chapter plan: stored, or refused in Chinese.
  const auto act = call("POST", "/api/v1/planning/acts/act-" + id + "-1/chapters/generate",
                        ordered_json{{"chapter_count", 3}});
  if (act["_status"] != 200) {
    EXPECT_FALSE(must_succeed) << "act plan: " << act.dump();
    EXPECT_EQ(act["_status"], 502) << act.dump();
    expect_told_in_chinese("act plan", text_at(act, "message"));
  }

  // The desk's chapter: clean prose, or a Chinese failure; a silent model is
  // shown as waiting.
  const auto desk =
      stream("POST", "/api/v1/novels/" + id + "/generate-chapter-stream",
             ordered_json{{"chapter_number", 1}, {"outline", "少年在渡口等船，遇见摆渡的老人。"}});
  ASSERT_FALSE(desk.empty());
  const ordered_json& last = desk.back();
  if (is_error(last)) {
    EXPECT_FALSE(must_succeed) << "desk chapter: " << text_at(last, "message");
    expect_told_in_chinese("desk chapter", text_at(last, "message"));
  } else {
    ASSERT_EQ(text_at(last, "type"), "done") << last.dump().substr(0, 300);
    expect_clean("desk chapter", text_at(last, "content"));
    // What streams in shows no token and no reasoning either.
    for (const auto& frame : desk) {
      if (text_at(frame, "type") != "chunk") continue;
      for (const char* bad : {"<|im_end|>", "<|endoftext|>", "</s>", "<think>", "</think>"}) {
        EXPECT_EQ(text_at(frame, "text").find(bad), std::string::npos)
            << "desk chunk: " << text_at(frame, "text");
      }
    }
  }
  if (std::find(row.modes.begin(), row.modes.end(), Mode::kFirstByteDelay) != row.modes.end()) {
    bool waiting = false;
    for (const auto& frame : desk) waiting = waiting || text_at(frame, "message") == "等待模型响应";
    EXPECT_TRUE(waiting) << "the desk shows a silent model as waiting";
  }
  if (std::find(row.modes.begin(), row.modes.end(), Mode::kCutAtLength) != row.modes.end() ||
      std::find(row.modes.begin(), row.modes.end(), Mode::kDroppedConnection) != row.modes.end()) {
    EXPECT_TRUE(is_error(last) || (last.contains("incomplete") && last["incomplete"] == true))
        << "a cut chapter is never shown as done";
  }

  damage_with(clean);
  for (const std::string& text : unclean_texts(id)) ADD_FAILURE() << text;
}

// Every answer damaged; the route rows need no prose-only scope.
std::vector<Row> route_rows() {
  std::vector<Row> kept;
  for (const Row& row : rows()) {
    if (row.scope == Scope::kEveryAnswer) kept.push_back(row);
  }
  return kept;
}

INSTANTIATE_TEST_SUITE_P(DamageModes, ModelDamageRoutesTest, ::testing::ValuesIn(route_rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
