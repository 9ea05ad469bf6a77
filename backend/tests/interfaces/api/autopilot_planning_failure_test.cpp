// A failed model call of the autopilot on the real backend program, its
// worker on and its model a fake server that answers every call with 500:
// each failed session is stored "failed" and counted as a failed step, the
// book tries again after a wait, and after three failures it is suspended in
// "error" with the provider's status in Chinese, not left at a failed
// session it cannot leave.

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "fake_model_server/fake_model_server.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;
using vellumor::fake_model::FakeModelServer;
using vellumor::fake_model::Reply;

// Each test gets its own fake model server, temporary data directory and backend process, joined
// by the model profile that SetUp stores over HTTP. From there a test drives the book through
// call(), waits with eventually() for the worker to get somewhere, and reads what was stored
// through rows(), which opens the backend's database file directly. The order in SetUp matters:
// the 500 reply is registered before the worker can run, and the profile is sent only once the
// backend answers.
class AutopilotPlanningFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("POST", "/v1/chat/completions", [](const vellumor::fake_model::RecordedRequest&) {
      return Reply::text(500, "upstream broke");
    });
    BackendProcess::Options options;
    options.env["DISABLE_AUTO_DAEMON"] = "0";
    // A short poll keeps the worker's waits between passes small, since the test must see three
    // failures within the limit of eventually().
    options.env["VELLUMOR_AUTOPILOT_POLL_SECONDS"] = "0.2";
    ASSERT_TRUE(backend_.start(options));
    ASSERT_TRUE(backend_.wait_ready(60.0)) << backend_.stderr_text();
    ordered_json profile = {{"id", "main"},
                            {"name", "测试配置"},
                            {"base_url", server_.base_url() + "/v1"},
                            {"api_key", "sk-test-0123456789"},
                            {"model", "fake-model"},
                            {"use_legacy_chat_completions", true}};
    ASSERT_EQ(call("PUT", "/api/v1/llm-control",
                   ordered_json{{"active_profile_id", "main"}, {"profiles", {profile}}})["_status"],
              200);
  }

  // Folds the HTTP status into the answer as "_status", so one expression can send and check. A
  // request that got no response gives status 0, and a method other than GET, PUT or PATCH goes
  // out as POST.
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
    // Parsing without exceptions turns malformed text into a discarded value, which the next check
    // replaces with an empty object, as it does an array.
    ordered_json answer = result->body.empty() ? ordered_json::object()
                                               : ordered_json::parse(result->body, nullptr, false);
    if (!answer.is_object()) answer = ordered_json::object();
    answer["_status"] = result->status;
    return answer;
  }
  std::vector<std::string> rows(const std::string& sql) {
    static vellumor::persistence::DatabaseConnection handle(
        (backend_.data_dir() / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                            "backend" / "infrastructure" /
                                                            "persistence" / "database");
    std::vector<std::string> values;
    // The query must name its one column v and make it text; a number or NULL would throw here.
    for (const auto& row : handle.fetch_all(sql)) values.push_back(row["v"].get<std::string>());
    return values;
  }
  static bool eventually(const std::function<bool()>& done) {
    // 300 tries with 100 ms between them give about 30 seconds, plus the time done() itself takes.
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  FakeModelServer server_;
  TempDir dir_;
  // Declared last because it needs the path of dir_, and so destroyed first, before the directory
  // and the model server it uses.
  BackendProcess backend_{dir_.path()};
};

TEST_F(AutopilotPlanningFailureTest, AProviderErrorIsCountedRetriedAndThenSuspendsTheBook) {
  ASSERT_EQ(call("POST", "/api/v1/novels/",
                 ordered_json{{"novel_id", "f1"}, {"title", "书"}, {"author", "作者"}})["_status"],
            201);
  ASSERT_EQ(call("PATCH", "/api/v1/novels/f1/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  ASSERT_EQ(
      call("POST", "/api/v1/autopilot/f1/start", ordered_json{{"target_chapters", 3}})["_status"],
      200);
  ordered_json status;
  ASSERT_TRUE(eventually([&] {
    // Assigned to the outer variable, so the last answer serves both the failure message and the
    // checks below.
    status = call("GET", "/api/v1/autopilot/f1/status");
    return status["autopilot_status"] == "error";
  })) << status.dump();
  // The quotes inside the LIKE pattern match f1 as a whole JSON string, so an id such as f10 would
  // not count.
  const std::string sessions =
      "SELECT operation || '|' || status || '|' || policy AS v FROM ai_invocation_sessions WHERE "
      "context_json LIKE "
      "'%\"f1\"%'";
  EXPECT_EQ(rows(sessions), std::vector<std::string>(3, "autopilot.macro.plan|failed|DIRECT"))
      << "one failed call per failing pass, three passes";
  EXPECT_EQ(status["consecutive_error_count"], 3);
  EXPECT_EQ(status["current_stage"], "macro_planning");
  EXPECT_EQ(
      status.value("autopilot_last_error", ""),
      "宏观规划失败：模型服务无法连接（HTTP 500：服务内部错误）。已连续失败 3 次，自动驾驶已挂起；"
      "请检查「模型设置」后点「重试」。");
  EXPECT_NE(status["has_active_invocation"], true) << "the failed session is history, not a gate";
  // Indexing a missing key yields null, so an answer without a review gate passes too.
  EXPECT_TRUE(status["review_gate"].is_null()) << status["review_gate"].dump();
  ASSERT_EQ(call("POST", "/api/v1/autopilot/f1/stop")["_status"], 200);
}

}  // namespace
