#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_process.h"
#include "support/temp_dir.h"

// The real backend program with a private data folder, spoken to over HTTP
// as the review panel does. Model keys of the environment are removed, so
// the keyless mock answers until a test stores a profile.
class AiSessionBackend {
 public:
  using Json = nlohmann::ordered_json;

  struct Answer {
    int status = 0;
    Json body;  // null for an empty body
  };

  AiSessionBackend() : process_(dir_.path()) {}

  // `env` is set in the program's environment besides.
  bool start(const std::map<std::string, std::string>& env = {}) {
    BackendProcess::Options options;
    for (const char* name :
         {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
          "GEMINI_API_KEY", "ARK_API_KEY", "EMBEDDING_API_KEY", "http_proxy", "HTTP_PROXY"}) {
      options.env[name] = std::nullopt;
    }
    for (const auto& [name, value] : env) options.env[name] = value;
    return process_.start(options) && process_.wait_ready(60.0);
  }
  // Kills the program without any shutdown step, as a crash would.
  void kill() { process_.stop(SIGKILL); }
  BackendProcess& process() { return process_; }

  Answer call(const std::string& method, const std::string& path,
              const Json& body = nullptr) const {
    httplib::Client client = process_.client();
    client.set_read_timeout(60, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    httplib::Result result = method == "GET"    ? client.Get(path)
                             : method == "POST" ? client.Post(path, payload, "application/json")
                                                : client.Put(path, payload, "application/json");
    Answer answer;
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return answer;
    }
    answer.status = result->status;
    if (!result->body.empty()) answer.body = Json::parse(result->body, nullptr, false);
    return answer;
  }

  Answer create(const Json& body) const { return call("POST", "/api/v1/ai-invocations", body); }
  Answer get(const std::string& session_id) const {
    return call("GET", "/api/v1/ai-invocations/" + session_id);
  }
  Answer act(const std::string& session_id, const std::string& action,
             const Json& body = Json::object(), const std::string& method = "POST") const {
    return call(method, "/api/v1/ai-invocations/" + session_id + "/" + action, body);
  }

  // Polls GET until `done` holds (or 30 s pass); answers the last reading.
  Answer wait_for(const std::string& session_id,
                  const std::function<bool(const Json&)>& done) const {
    Answer answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      answer = get(session_id);
      if (answer.status == 200 && done(answer.body)) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "session " << session_id
                  << " never reached the awaited state: " << answer.body.dump();
    return answer;
  }
  Answer wait_for_action(const std::string& session_id, const std::string& action) const {
    return wait_for(session_id, [&](const Json& body) { return body["next_action"] == action; });
  }

  void create_novel(const std::string& novel_id) const {
    auto answer =
        call("POST", "/api/v1/novels/",
             Json{{"novel_id", novel_id}, {"title", "书 " + novel_id}, {"author", "作者"}});
    EXPECT_EQ(answer.status, 201) << answer.body.dump();
  }

  // Runs `statement` (DDL or a write) with a connection of our own, as
  // another program on the same file would.
  void exec(const std::string& statement) const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((process_.data_dir() / "vellumor.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The first column of every row of `statement`, read with a connection of our own.
  std::vector<std::string> sql(const std::string& statement) const {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_open((process_.data_dir() / "vellumor.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* prepared = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &prepared, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (prepared != nullptr && sqlite3_step(prepared) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(prepared, 0);
      rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(prepared);
    sqlite3_close(db);
    return rows;
  }

 private:
  TempDir dir_;
  BackendProcess process_;
};

// A suite that shares one started backend among its tests.
class AiSessionSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new AiSessionBackend();
    ASSERT_TRUE(backend_->start()) << backend_->process().stderr_text();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static inline AiSessionBackend* backend_ = nullptr;
};

// A create body for the interactive chapter prose of one chapter.
inline nlohmann::ordered_json chapter_prose_request(
    const std::string& novel_id, int chapter_number,
    const std::string& policy = "FULL_INTERACTIVE") {
  return {{"operation", "chapter.generate.prose"},
          {"node_key", "chapter-prose-generation"},
          {"variables", {{"chapter_outline", "雨夜出城，守门人拦下马车。"}}},
          {"context", {{"novel_id", novel_id}, {"chapter_number", chapter_number}}},
          {"policy", policy}};
}
