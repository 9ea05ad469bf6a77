// Two books written one after the other by the real program's autopilot,
// against a gateway on loopback answering like the keyless mock: each
// book's AI calls are traced under that book, in traces of its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/mock_gateway/mock_answers.h"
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
  vellumor::persistence::DatabaseConnection database(
      (backend.data_dir() / "vellumor.db").string(),
      std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" / "database");
  const auto column = [&](const std::string& id, const std::string& name) {
    auto row = database.fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?", nlohmann::json::array({id}));
    return row && (*row)["v"].is_string() ? (*row)["v"].get<std::string>() : std::string();
  };

  for (const std::string id : {"book-one", "book-two"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(post_status(backend, "/api/v1/novels/", ordered_json{{"novel_id", id}, {"title", "书"}, {"author", "作者"}}),
              201);
    ASSERT_EQ(patch_status(backend, "/api/v1/novels/" + id + "/auto-approve-mode", ordered_json{{"auto_approve_mode", true}}),
              200);
    ASSERT_EQ(post_status(backend, "/api/v1/autopilot/" + id + "/start",
                          ordered_json{{"target_chapters", 1}, {"target_words_per_chapter", 1000}, {"max_auto_chapters", 5}}),
              200);
    ASSERT_TRUE(eventually([&] { return column(id, "current_stage") == "completed"; }, std::chrono::minutes(4)))
        << column(id, "current_stage") << " " << column(id, "autopilot_status");
  }

  // Spans are filed after their calls: wait until the second book's arrived.
  const auto spans_of = [&](const std::string& id) {
    auto row = database.fetch_one("SELECT COUNT(*) AS n FROM ai_trace_spans WHERE novel_id = ?", nlohmann::json::array({id}));
    return row ? (*row)["n"].get<long long>() : 0LL;
  };
  EXPECT_TRUE(eventually([&] { return spans_of("book-two") > 0; }, std::chrono::seconds(30)));
  EXPECT_GT(spans_of("book-one"), 0);
  const auto shared = database.fetch_all(
      "SELECT trace_id FROM ai_trace_spans WHERE novel_id IN ('book-one', 'book-two') "
      "GROUP BY trace_id HAVING COUNT(DISTINCT novel_id) > 1");
  EXPECT_TRUE(shared.empty()) << "a trace holds both books' calls";
}

}  // namespace
}  // namespace book_traces_test
