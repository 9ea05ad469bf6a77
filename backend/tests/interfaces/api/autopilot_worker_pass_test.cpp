// The autopilot with its worker on, on the real backend program: the worker
// passes every 0.2 s; its stage steps are not installed yet, so a started
// book is suspended after three counted failures.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

class AutopilotWorkerPassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    BackendProcess::Options options;
    options.env["DISABLE_AUTO_DAEMON"] = "0";
    options.env["VELLUMOR_AUTOPILOT_POLL_SECONDS"] = "0.2";
    ASSERT_TRUE(backend_->start(options));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static ordered_json call(const std::string& method, const std::string& path, const ordered_json& body = nullptr) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(60, 0);
    auto result = method == "GET" ? client.Get(path) : client.Post(path, body.is_null() ? "" : body.dump(), "application/json");
    if (!result) return ordered_json{{"_status", 0}};
    ordered_json answer = result->body.empty() ? ordered_json::object() : ordered_json::parse(result->body);
    answer["_status"] = result->status;
    return answer;
  }
  static vellumor::persistence::DatabaseConnection& db() {
    static vellumor::persistence::DatabaseConnection handle(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" / "database");
    return handle;
  }
  static std::string column(const std::string& id, const std::string& name) {
    auto row = db().fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?", nlohmann::json::array({id}));
    return row ? (*row)["v"].dump() : "missing";
  }
  static bool eventually(const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 300; ++attempt) {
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
  static void create_novel(const std::string& id) {
    auto made = call("POST", "/api/v1/novels/", ordered_json{{"novel_id", id}, {"title", "书"}, {"author", "作者"}});
    ASSERT_EQ(made["_status"], 201) << made.dump();
  }

  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
};

TEST_F(AutopilotWorkerPassTest, AStartedBookIsPassedAndSuspendedWhileItsStepIsMissing) {
  create_novel("n1");
  auto started = call("POST", "/api/v1/autopilot/n1/start", ordered_json{{"target_chapters", 3}});
  ASSERT_EQ(started["_status"], 200) << started.dump();
  EXPECT_EQ(started["message"], "自动驾驶已启动，目标 3 章 × 2500 字/章（保护上限 9999 章）");

  EXPECT_TRUE(eventually([] { return call("GET", "/api/v1/autopilot/n1/status")["daemon_alive"] == true; }));
  EXPECT_TRUE(eventually([] { return log_text().find("[n1] 开始宏观规划") != std::string::npos; }))
      << "the worker's pass reaches the log";
  ASSERT_TRUE(eventually([] { return call("GET", "/api/v1/autopilot/n1/circuit-breaker")["status"] == "open"; }));
  EXPECT_EQ(column("n1", "autopilot_status"), "\"error\"");
  EXPECT_EQ(column("n1", "consecutive_error_count"), "3");
  EXPECT_NE(log_text().find("autopilot stage step unavailable: macro_planning"), std::string::npos);

  ASSERT_EQ(call("POST", "/api/v1/autopilot/n1/circuit-breaker/reset")["_status"], 200);
  auto status = call("GET", "/api/v1/autopilot/n1/status");
  EXPECT_EQ(status["autopilot_status"], "stopped");
  EXPECT_EQ(status["consecutive_error_count"], 0);
}

TEST_F(AutopilotWorkerPassTest, ARunningBookUnderReviewGetsItsBookkeepingEachPass) {
  create_novel("n2");
  auto& connection = db().get_connection();
  connection.execute("UPDATE novels SET current_stage = 'reviewing', consecutive_error_count = 2 WHERE id = 'n2'",
                     nlohmann::json::array());
  connection.commit();
  ASSERT_EQ(call("POST", "/api/v1/autopilot/n2/start")["current_stage"], "reviewing");
  const std::string first = column("n2", "updated_at");
  EXPECT_TRUE(eventually([&] { return column("n2", "updated_at") != first; })) << "each pass stores the state";
  EXPECT_EQ(column("n2", "consecutive_error_count"), "0");
  EXPECT_EQ(column("n2", "autopilot_status"), "\"running\"");
  EXPECT_EQ(call("GET", "/api/v1/autopilot/n2/status")["needs_review"], true);
  ASSERT_EQ(call("POST", "/api/v1/autopilot/n2/stop")["_status"], 200);
}

}  // namespace
