// Two books written one after the other by the real program's autopilot,
// against a gateway on loopback answering like the keyless mock: each
// book's AI calls are traced under that book, in traces of its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
#include "fake_model_server/stops.h"
#include "gateway_backend.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace book_traces_test {
namespace {

using nlohmann::ordered_json;

int post_status(BackendProcess& backend, const std::string& path, const ordered_json& body) {
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  const auto result = client.Post(path, body.dump(), "application/json");
  return result ? result->status : 0;
}

int patch_status(BackendProcess& backend, const std::string& path, const ordered_json& body) {
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  const auto result = client.Patch(path, body.dump(), "application/json");
  return result ? result->status : 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// Fault: the worker's thread kept the first book's trace current, so every
// later book's calls were filed under the first book, the second held none.
TEST(AutopilotBookTracesTest, EachBooksCallsAreTracedUnderThatBookAlone) {
  vellumor::fake_model::FakeModelServer gateway;
  gateway.on("POST", "/v1/chat/completions", vellumor::fake_model::mock_answering_chat({}));
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(start_worker_backend_against(backend, gateway.base_url()));
  vellumor::persistence::DatabaseConnection database((backend.data_dir() / "vellumor.db").string(),
                                                     std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                         "backend" / "infrastructure" /
                                                         "persistence" / "database");
  const auto column = [&](const std::string& id, const std::string& name) {
    auto row = database.fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?",
                                  nlohmann::json::array({id}));
    return row && (*row)["v"].is_string() ? (*row)["v"].get<std::string>() : std::string();
  };

  for (const std::string id : {"book-one", "book-two"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(post_status(backend, "/api/v1/novels/",
                          ordered_json{{"novel_id", id}, {"title", "书"}, {"author", "作者"}}),
              201);
    ASSERT_EQ(patch_status(backend, "/api/v1/novels/" + id + "/auto-approve-mode",
                           ordered_json{{"auto_approve_mode", true}}),
              200);
    ASSERT_EQ(post_status(backend, "/api/v1/autopilot/" + id + "/start",
                          ordered_json{{"target_chapters", 1},
                                       {"target_words_per_chapter", 1000},
                                       {"max_auto_chapters", 5}}),
              200);
    ASSERT_TRUE(eventually([&] { return column(id, "current_stage") == "completed"; },
                           std::chrono::minutes(4)))
        << column(id, "current_stage") << " " << column(id, "autopilot_status");
  }

  // Spans are filed after their calls: wait until the second book's arrived.
  const auto spans_of = [&](const std::string& id) {
    auto row = database.fetch_one("SELECT COUNT(*) AS n FROM ai_trace_spans WHERE novel_id = ?",
                                  nlohmann::json::array({id}));
    return row ? (*row)["n"].get<long long>() : 0LL;
  };
  EXPECT_TRUE(eventually([&] { return spans_of("book-two") > 0; }, std::chrono::seconds(30)));
  EXPECT_GT(spans_of("book-one"), 0);
  const auto shared = database.fetch_all(
      "SELECT trace_id FROM ai_trace_spans WHERE novel_id IN ('book-one', 'book-two') "
      "GROUP BY trace_id HAVING COUNT(DISTINCT novel_id) > 1");
  EXPECT_TRUE(shared.empty()) << "a trace holds both books' calls";
}

// The first line of a prompt's system text: what names the prompt.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Fault: a chapter's script (章节策划) and an act's summary render prompts
// whose variables name no book; their calls were traced without it, so the
// book's traces (and the calls counted from them) missed them.
TEST(AutopilotBookTracesTest, EveryModelCallTheGatewayAnsweredIsTracedUnderTheBook) {
  vellumor::fake_model::FakeModelServer gateway;
  gateway.on("POST", "/v1/chat/completions", vellumor::fake_model::mock_answering_chat({}));
  TempDir dir;
  BackendProcess backend(dir.path());
  // Room for every span: the traces' size budget is not what is looked at.
  ASSERT_TRUE(start_worker_backend_against(backend, gateway.base_url(),
                                           {{"AI_TRACE_MAX_BYTES", "268435456"}}));
  vellumor::persistence::DatabaseConnection database((backend.data_dir() / "vellumor.db").string(),
                                                     std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                         "backend" / "infrastructure" /
                                                         "persistence" / "database");
  const std::string id = "counted";
  ASSERT_EQ(post_status(backend, "/api/v1/novels/",
                        ordered_json{{"novel_id", id}, {"title", "书"}, {"author", "作者"}}),
            201);
  ASSERT_EQ(patch_status(backend, "/api/v1/novels/" + id + "/auto-approve-mode",
                         ordered_json{{"auto_approve_mode", true}}),
            200);
  ASSERT_EQ(post_status(backend, "/api/v1/autopilot/" + id + "/start",
                        ordered_json{{"target_chapters", 2},
                                     {"target_words_per_chapter", 1000},
                                     {"max_auto_chapters", 5}}),
            200);
  const auto stage = [&] {
    auto row = database.fetch_one("SELECT current_stage AS v FROM novels WHERE id = ?",
                                  nlohmann::json::array({id}));
    return row && (*row)["v"].is_string() ? (*row)["v"].get<std::string>() : std::string();
  };
  ASSERT_TRUE(eventually([&] { return stage() == "completed"; }, std::chrono::minutes(5)))
      << stage();

  std::map<std::string, int> answered;
  for (const auto& request : gateway.requests("/v1/chat/completions")) {
    ++answered[first_line(vellumor::fake_model::stops::prompt_of(request).system)];
  }
  const auto traced_calls = [&] {
    std::map<std::string, int> traced;
    for (const auto& row : database.fetch_all(
             "SELECT json_extract(prompt_preview, '$.system') AS system FROM ai_trace_spans "
             "WHERE novel_id = ? AND phase = 'llm_request'",
             nlohmann::json::array({id}))) {
      ++traced[first_line(row["system"].is_string() ? row["system"].get<std::string>()
                                                    : std::string())];
    }
    return traced;
  };
  // The book's last spans are filed after its last call returns.
  EXPECT_TRUE(eventually([&] { return traced_calls() == answered; }, std::chrono::seconds(30)));
  const auto traced = traced_calls();
  for (const auto& [prompt, count] : answered) {
    const auto found = traced.find(prompt);
    EXPECT_EQ(found == traced.end() ? 0 : found->second, count)
        << "calls traced under the book of: " << prompt;
  }
  EXPECT_EQ(traced.size(), answered.size())
      << "the prompts traced are not those the gateway answered";
  // The calls that used to leave their book out are among them.
  const auto asked = [&](const std::string& words) {
    for (const auto& [prompt, count] : answered) {
      if (prompt.find(words) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(asked("你是长篇小说的章节策划"));
  const auto bookless =
      database.fetch_one("SELECT COUNT(*) AS n FROM ai_trace_spans WHERE novel_id = ''");
  EXPECT_EQ(bookless ? (*bookless)["n"].get<long long>() : -1, 0)
      << "spans of the autopilot filed under no book";
}

}  // namespace
}  // namespace book_traces_test
