// The beat-by-beat writer (story pipeline off) on the real backend program
// with its worker and the keyless mock model: a new auto-approved book is
// planned, split into micro-beats, written beat by beat and audited.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/text/word_count.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::ordered_json;

// Drives a running backend over HTTP and then checks what it left in its SQLite database, log file
// and data directory. One process and one temporary directory serve the whole suite, so books from
// different tests share a database and each test needs a novel id of its own. A test creates the
// book, turns on auto-approve, starts the autopilot, then polls the novels row until its stage
// reads completed. Only after that does it read chapters and sessions, because the worker writes
// them in the background after the start call has returned.
class AutopilotBeatWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    BackendProcess::Options options;
    options.env["DISABLE_AUTO_DAEMON"] = "0";
    options.env["VELLUMOR_AUTOPILOT_POLL_SECONDS"] = "0.2";
    options.env["VELLUMOR_USE_STORY_PIPELINE"] = "off";
    // These names are mapped to no value rather than to an empty string, so provider keys or
    // proxies set on the developer's machine should not decide which model answers.
    for (const char* name :
         {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
          "GEMINI_API_KEY", "ARK_API_KEY", "http_proxy", "HTTP_PROXY"}) {
      options.env[name] = std::nullopt;
    }
    ASSERT_TRUE(backend_->start(options));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    // The process goes before the directory, the reverse of their creation, because its data lives
    // under that directory.
    delete backend_;
    backend_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // Any method other than GET or PATCH is sent as POST. The HTTP status is stored in the parsed
  // answer under "_status", so a non-empty body must be a JSON object; text that is not JSON makes
  // parse throw.
  static ordered_json call(const std::string& method, const std::string& path,
                           const ordered_json& body = nullptr) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(60, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    auto result = method == "GET"     ? client.Get(path)
                  : method == "PATCH" ? client.Patch(path, payload, "application/json")
                                      : client.Post(path, payload, "application/json");
    // No response at all gives status 0, which no HTTP answer carries, so a status check fails
    // plainly instead of reading an empty result.
    if (!result) return ordered_json{{"_status", 0}};
    ordered_json answer =
        result->body.empty() ? ordered_json::object() : ordered_json::parse(result->body);
    answer["_status"] = result->status;
    return answer;
  }
  // Opened on first use and then kept for the rest of the process, so the first call must come
  // after the backend has been created.
  static vellumor::persistence::DatabaseConnection& db() {
    static vellumor::persistence::DatabaseConnection handle(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
            "database");
    return handle;
  }
  // The value comes back as dumped JSON: text keeps its quotes ("\"completed\""), NULL reads null,
  // and an absent row gives the bare word missing. The column name is joined into the SQL because
  // a placeholder can bind only values, so pass literals.
  static std::string column(const std::string& id, const std::string& name) {
    auto row = db().fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?",
                              nlohmann::json::array({id}));
    return row ? (*row)["v"].dump() : "missing";
  }
  // The default 1200 attempts, 100 ms apart, wait about two minutes plus the time spent in the
  // checks themselves.
  static bool eventually(const std::function<bool()>& done, int attempts = 1200) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static std::string log_text() {
    std::ifstream in(backend_->log_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
};

TEST_F(AutopilotBeatWriterTest, AKeylessBookIsWrittenBeatByBeatToItsEnd) {
  auto made = call("POST", "/api/v1/novels/",
                   ordered_json{{"novel_id", "bw"}, {"title", "书"}, {"author", "作者"}});
  ASSERT_EQ(made["_status"], 201) << made.dump();
  ASSERT_EQ(call("PATCH", "/api/v1/novels/bw/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  auto started = call("POST", "/api/v1/autopilot/bw/start",
                      ordered_json{{"target_chapters", 1}, {"target_words_per_chapter", 500}});
  ASSERT_EQ(started["_status"], 200) << started.dump();

  ASSERT_TRUE(eventually([] { return column("bw", "current_stage") == "\"completed\""; }))
      << log_text();
  EXPECT_EQ(column("bw", "autopilot_status"), "\"stopped\"");
  EXPECT_NE(log_text().find("所有节拍已完成"), std::string::npos);

  // Chapter 1 is plain prose, stored completed: the split's four beats
  // joined by blank lines, completed by its beats in one pass (no restart).
  const auto chapter =
      db().fetch_one("SELECT content, status FROM chapters WHERE novel_id = 'bw' AND number = 1",
                     nlohmann::json::array());
  ASSERT_TRUE(chapter.has_value());
  EXPECT_EQ((*chapter)["status"], "completed");
  const std::string content = (*chapter)["content"].get<std::string>();
  EXPECT_FALSE(content.empty());
  // Parsing without exceptions yields a discarded value when the text is not JSON, which shows
  // that no raw structured answer was stored as the chapter.
  EXPECT_TRUE(nlohmann::json::parse(content, nullptr, false).is_discarded()) << content;
  std::size_t seams = 0;
  // Stepping two characters past each match counts separate breaks: "a\n\nb\n\nc\n\nd" matches at
  // 1, 4 and 7, giving three seams for four beats. Three newlines in a row would still count once,
  // hence the separate check below.
  for (std::size_t at = content.find("\n\n"); at != std::string::npos;
       at = content.find("\n\n", at + 2))
    ++seams;
  EXPECT_EQ(seams, 3u) << content;
  EXPECT_EQ(content.find("\n\n\n"), std::string::npos) << content;
  const std::string log = log_text();
  EXPECT_EQ(log.find("[bw] 第 1 章节拍已遍历完但字数不足"), std::string::npos) << log;

  // The split went through its reviewed session, which auto-approve completed.
  const auto sessions = db().fetch_all(
      "SELECT status FROM ai_invocation_sessions WHERE operation = 'autopilot.outline.partition' "
      "AND "
      "context_json LIKE '%\"bw\"%'",
      nlohmann::json::array());
  // Without this check the loop would pass on an empty result. The quotes inside the LIKE pattern
  // keep out the sibling book "bw4".
  ASSERT_FALSE(sessions.empty());
  for (const auto& session : sessions) EXPECT_EQ(session["status"], "completed") << session.dump();

  // No crash copy is left behind.
  const auto drafts = backend_->data_dir() / "drafts";
  // The directory may never have been created, and is_empty throws on a missing path.
  if (std::filesystem::exists(drafts)) {
    EXPECT_TRUE(std::filesystem::is_empty(drafts));
  }
  const auto status = call("GET", "/api/v1/autopilot/bw/status");
  EXPECT_EQ(status["last_chapter_audit"]["chapter_number"], 1) << status.dump();
}

// A longer chapter keeps the split's four micro-beats (each at least the
// smallest beat): the chapter is the four beats joined by blank lines, each
// written to its share of the target, so it is done in one pass and split
// once.
TEST_F(AutopilotBeatWriterTest, ALongerKeylessChapterIsItsFourBeatsJoinedByBlankLines) {
  auto made = call("POST", "/api/v1/novels/",
                   ordered_json{{"novel_id", "bw4"}, {"title", "书"}, {"author", "作者"}});
  ASSERT_EQ(made["_status"], 201) << made.dump();
  ASSERT_EQ(call("PATCH", "/api/v1/novels/bw4/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  ASSERT_EQ(
      call("POST", "/api/v1/autopilot/bw4/start",
           ordered_json{{"target_chapters", 1}, {"target_words_per_chapter", 1400}})["_status"],
      200);
  ASSERT_TRUE(eventually([] { return column("bw4", "current_stage") == "\"completed\""; }))
      << log_text();
  const auto chapter =
      db().fetch_one("SELECT content, status FROM chapters WHERE novel_id = 'bw4' AND number = 1",
                     nlohmann::json::array());
  ASSERT_TRUE(chapter.has_value());
  EXPECT_EQ((*chapter)["status"], "completed");
  const std::string content = (*chapter)["content"].get<std::string>();
  std::size_t seams = 0;
  for (std::size_t at = content.find("\n\n"); at != std::string::npos;
       at = content.find("\n\n", at + 2))
    ++seams;
  EXPECT_EQ(seams, 3u) << content;
  // Integer division makes the floor 466 words, a loose lower bound rather than the 1400 target.
  EXPECT_GE(vellumor::text::count_words(content), 1400 / 3) << content;
  // The outline is split once.
  const auto sessions = db().fetch_all(
      "SELECT status FROM ai_invocation_sessions WHERE operation = 'autopilot.outline.partition' "
      "AND "
      "context_json LIKE '%\"bw4\"%'",
      nlohmann::json::array());
  EXPECT_EQ(sessions.size(), 1u);
}

}  // namespace
