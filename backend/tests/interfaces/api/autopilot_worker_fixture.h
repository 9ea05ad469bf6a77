/*
 * Starts one backend process per suite in its own temporary folder and gives the tests two views
 * of it: HTTP through call(), and SQL on the database file through db(), rows() and column(). A
 * test usually triggers work by HTTP, then waits with eventually() until a worker pass shows in a
 * status or a row. The process, folder and connection are static, so what one test leaves behind
 * is still there for the next test of the suite.
 */
#pragma once

// The real backend program with its worker on and the keyless mock model,
// one per suite: the worker passes every 0.2 s. Tests use novel ids of their
// own and read the program's database file directly.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

// The program with its worker on, passing every 0.2 s, and no model key:
// the keyless mock answers.
inline BackendProcess::Options keyless_worker_options() {
  BackendProcess::Options options;
  options.env["DISABLE_AUTO_DAEMON"] = "0";
  options.env["VELLUMOR_AUTOPILOT_POLL_SECONDS"] = "0.2";
  for (const char* name :
       {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
        "GEMINI_API_KEY", "ARK_API_KEY", "http_proxy", "HTTP_PROXY"}) {
    options.env[name] = std::nullopt;
  }
  return options;
}

class AutopilotWorkerBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the process is built on its path.
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(backend_->start(keyless_worker_options()));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    // The connection closes before the process and the folder go. Resetting it also matters for a
    // later suite in the same test program: db() opens a file only while db_ is empty, so a kept
    // connection would still point at the former suite's database.
    db_.reset();
    delete backend_;
    backend_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // Returns the JSON body with the HTTP status added as "_status". Methods other than GET and
  // PATCH are sent as POST, and a null body becomes an empty payload. A non-empty answer must be a
  // JSON object, since adding a string key to an array throws.
  static nlohmann::ordered_json call(const std::string& method, const std::string& path,
                                     const nlohmann::ordered_json& body = nullptr) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(60, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    auto result = method == "GET"     ? client.Get(path)
                  : method == "PATCH" ? client.Patch(path, payload, "application/json")
                                      : client.Post(path, payload, "application/json");
    // No answer at all gives status 0, so the caller's status check fails instead of a null result
    // being read.
    if (!result) return nlohmann::ordered_json{{"_status", 0}};
    nlohmann::ordered_json answer = result->body.empty()
                                        ? nlohmann::ordered_json::object()
                                        : nlohmann::ordered_json::parse(result->body);
    answer["_status"] = result->status;
    return answer;
  }
  // The program's database file, opened once per suite (each suite has its
  // own program and folder).
  static vellumor::persistence::DatabaseConnection& db() {
    if (!db_) {
      db_ = std::make_unique<vellumor::persistence::DatabaseConnection>(
          (backend_->data_dir() / "vellumor.db").string(),
          std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" /
              "persistence" / "database");
    }
    return *db_;
  }
  // The query must name its one column v. Strings come back bare and other values as JSON text, so
  // a COUNT(*) of 2 gives "2".
  static std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> values;
    for (const auto& row : db().fetch_all(sql))
      values.push_back(row["v"].is_string() ? row["v"].get<std::string>() : row["v"].dump());
    return values;
  }
  // Unlike rows(), this dumps strings too, so a text value keeps its quotes: completed is compared
  // as "\"completed\"". The bare word missing therefore means that no row has this id. The column
  // name goes straight into the SQL, while the id is bound.
  static std::string column(const std::string& id, const std::string& name) {
    auto row = db().fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?",
                              nlohmann::json::array({id}));
    return row ? (*row)["v"].dump() : "missing";
  }
  // Polls every 100 ms: the default 300 attempts allow about 30 s plus the time done() takes, and
  // 1200 allow about 120 s. It returns false on running out and records no failure itself, so the
  // caller has to assert the result.
  static bool eventually(const std::function<bool()>& done, int attempts = 300) {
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
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  static void create_novel(const std::string& id) {
    auto made = call("POST", "/api/v1/novels/",
                     nlohmann::ordered_json{{"novel_id", id}, {"title", "书"}, {"author", "作者"}});
    ASSERT_EQ(made["_status"], 201) << made.dump();
  }

  static inline std::unique_ptr<vellumor::persistence::DatabaseConnection> db_;
  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
};
