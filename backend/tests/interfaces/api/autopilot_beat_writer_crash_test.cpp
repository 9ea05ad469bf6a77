// A crash in the middle of a chapter written beat by beat, on the real
// backend program with its worker and a slow scripted model: the program is
// killed after two beats reached the draft file; at the next start the
// draft is replayed into the chapter row and the book is stopped, as every
// book left running is: a restarted backend never writes on its own, so an
// author who finds the program gone decides when it writes again. Started
// again, the writer resumes after the replayed beats (however far the stored
// position lagged), writes each beat once, and the finished chapter leaves no
// draft file.

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::ordered_json;
using vellumor::fake_model::FakeModelServer;
using vellumor::fake_model::RecordedRequest;
using vellumor::fake_model::Reply;
namespace wire = vellumor::fake_model::wire;

// One beat of about 330 characters: four of them reach the 1400-character
// chapter's good length, so the resumed pass completes the chapter.
std::string beat_sentence(char mark) {
  std::string piece;
  for (int i = 0; i < 30; ++i) piece += "船夫把缆绳绕在木桩上，";
  return piece + std::string(1, mark) + "。";
}

class AutopilotBeatWriterCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The split answers four atoms; every streamed prose call is one beat,
    // sent slowly in six pieces; anything else gets an empty object.
    server_.on("POST", "/v1/chat/completions", [this](const RecordedRequest& request) {
      const std::string body = request.body;
      if (body.find("分镜编辑") != std::string::npos) {
        ordered_json atoms = ordered_json::array();
        for (int i = 1; i <= 4; ++i) {
          atoms.push_back({{"id", "b" + std::to_string(i)},
                           {"intent", "第" + std::to_string(i) + "步推进"},
                           {"weight", 1.0}});
        }
        return Reply::json(wire::chat_answer(ordered_json{{"atoms", atoms}}.dump()));
      }
      if (request.json().value("stream", false)) {
        const char mark = static_cast<char>('A' + (beats_++ % 26));
        const std::string text = beat_sentence(mark);
        std::vector<std::string> pieces;
        // Cut between two clauses: half a character is no valid UTF-8.
        const std::string per = text.substr(0, 15 * std::string("船夫把缆绳绕在木桩上，").size());
        pieces.push_back(per);
        pieces.push_back(text.substr(per.size()));
        return Reply::sse(wire::chat_stream(pieces), 400);
      }
      return Reply::json(wire::chat_answer("{}"));
    });
  }

  void start_backend() {
    BackendProcess::Options options;
    options.env["DISABLE_AUTO_DAEMON"] = "0";
    options.env["VELLUMOR_AUTOPILOT_POLL_SECONDS"] = "0.2";
    options.env["VELLUMOR_USE_STORY_PIPELINE"] = "off";
    ASSERT_TRUE(backend_.start(options));
    ASSERT_TRUE(backend_.wait_ready(60.0)) << backend_.stderr_text();
  }
  ordered_json call(const std::string& method, const std::string& path,
                    const ordered_json& body = nullptr) {
    httplib::Client client = backend_.client();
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
  void sql(const std::string& statement) {
    // This process has no write queue: the test's own handle writes directly.
    vellumor::persistence::SqliteWritesBypass direct;
    vellumor::persistence::DatabaseConnection handle((backend_.data_dir() / "vellumor.db").string(),
                                                     std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                         "backend" / "infrastructure" /
                                                         "persistence" / "database");
    handle.execute(statement);
    handle.commit();
  }
  ordered_json row(const std::string& statement) {
    vellumor::persistence::DatabaseConnection handle((backend_.data_dir() / "vellumor.db").string(),
                                                     std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                         "backend" / "infrastructure" /
                                                         "persistence" / "database");
    auto found = handle.fetch_one(statement);
    return found ? ordered_json(*found) : ordered_json(nullptr);
  }
  std::string draft_text() {
    std::ifstream in(backend_.data_dir() / "drafts" / "cr_ch1.draft");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static bool eventually(const std::function<bool()>& done, int attempts = 1200) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string log_text() {
    std::ifstream in(backend_.log_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  FakeModelServer server_;
  std::atomic<int> beats_{0};
  TempDir dir_;
  BackendProcess backend_{dir_.path()};
};

TEST_F(AutopilotBeatWriterCrashTest, AKilledWriterResumesAfterTheReplayedBeats) {
  start_backend();
  ordered_json profile = {{"id", "main"},
                          {"name", "测试配置"},
                          {"base_url", server_.base_url() + "/v1"},
                          {"api_key", "sk-test-0123456789"},
                          {"model", "fake-model"},
                          {"use_legacy_chat_completions", true}};
  ASSERT_EQ(call("PUT", "/api/v1/llm-control",
                 ordered_json{{"active_profile_id", "main"}, {"profiles", {profile}}})["_status"],
            200);
  ASSERT_EQ(call("POST", "/api/v1/novels/",
                 ordered_json{{"novel_id", "cr"}, {"title", "书"}, {"author", "作者"}})["_status"],
            201);
  ASSERT_EQ(call("PATCH", "/api/v1/novels/cr/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  // A planned book: one volume, one act, one chapter with its outline.
  sql("INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index) VALUES "
      "('cr-v1', 'cr', 'volume', 1, '第一卷', 1)");
  sql("INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index, parent_id) "
      "VALUES "
      "('cr-a1', 'cr', 'act', 1, '第一幕', 1, 'cr-v1')");
  sql("INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index, parent_id, "
      "outline) VALUES "
      "('cr-c1', 'cr', 'chapter', 1, '第一章', 1, 'cr-a1', '船夫在渡口等一封迟到的信。')");
  sql("UPDATE novels SET current_stage = 'writing' WHERE id = 'cr'");
  ASSERT_EQ(
      call("POST", "/api/v1/autopilot/cr/start",
           ordered_json{{"target_chapters", 1}, {"target_words_per_chapter", 1400}})["_status"],
      200);

  // Two beats on disk: kill the program in the middle of the third.
  ASSERT_TRUE(eventually([&] { return draft_text().find("B。") != std::string::npos; }))
      << log_text();
  backend_.stop(SIGKILL);
  const std::string crashed = draft_text();
  // The position the row held when the kill came before the last beat's
  // position was stored: the file, not the row, says how far the chapter got.
  sql("UPDATE novels SET current_beat_index = 1 WHERE id = 'cr'");
  std::size_t crashed_beats = 1;
  for (std::size_t at = crashed.find("\n\n"); at != std::string::npos;
       at = crashed.find("\n\n", at + 1))
    ++crashed_beats;
  ASSERT_GE(crashed_beats, 2u) << crashed;

  start_backend();
  // At start the draft is replayed into the row and the position kept past it.
  const ordered_json replayed =
      row("SELECT content, status FROM chapters WHERE novel_id = 'cr' AND number = 1");
  ASSERT_TRUE(replayed.is_object()) << log_text();
  EXPECT_EQ(replayed["status"], "draft");
  EXPECT_EQ(replayed["content"], crashed);
  EXPECT_EQ(
      row("SELECT current_beat_index AS v FROM novels WHERE id = 'cr'")["v"].get<std::size_t>(),
      crashed_beats);
  // The book waits for its author: stopped, and no beat is asked for.
  EXPECT_EQ(row("SELECT autopilot_status AS v FROM novels WHERE id = 'cr'")["v"], "stopped");
  const int beats_before_start = beats_.load();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(beats_.load(), beats_before_start);

  // The author starts the book again; the writer resumes after the replayed beats.
  ASSERT_EQ(
      call("POST", "/api/v1/autopilot/cr/start",
           ordered_json{{"target_chapters", 1}, {"target_words_per_chapter", 1400}})["_status"],
      200);
  ASSERT_TRUE(eventually([&] {
    const ordered_json done =
        row("SELECT status FROM chapters WHERE novel_id = 'cr' AND number = 1");
    return done.is_object() && done["status"] == "completed";
  })) << log_text();
  const std::string content =
      row("SELECT content FROM chapters WHERE novel_id = 'cr' AND number = 1")["content"];
  // The replayed beats open the chapter; the first beat is not written again.
  EXPECT_EQ(content.rfind(crashed, 0), 0u) << content;
  // No beat is written twice: each beat's mark once, four beats in all.
  std::size_t beats = 0;
  for (char mark = 'A'; mark <= 'Z'; ++mark) {
    const std::string end = std::string(1, mark) + "。";
    std::size_t seen = 0;
    for (std::size_t at = content.find(end); at != std::string::npos;
         at = content.find(end, at + 1))
      ++seen;
    EXPECT_LE(seen, 1u) << mark << " in " << content;
    beats += seen;
  }
  EXPECT_EQ(beats, 4u) << content;
  EXPECT_FALSE(std::filesystem::exists(backend_.data_dir() / "drafts" / "cr_ch1.draft"));
}

}  // namespace
