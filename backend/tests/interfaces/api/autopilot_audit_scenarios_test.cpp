// The chapter audit's endings on the real backend program with its worker on
// and the keyless mock model: a book is set down in the audit stage with one
// written chapter and its review switches, started, and (without
// auto-approve) its audit accepted in the AI request panel as the author
// does; each row then reads where the book stopped.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/persistence/database/database_connection.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

class AutopilotAuditScenariosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    BackendProcess::Options options;
    options.env["DISABLE_AUTO_DAEMON"] = "0";
    options.env["VELLUMOR_AUTOPILOT_POLL_SECONDS"] = "0.2";
    for (const char* name : {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                             "GEMINI_API_KEY", "ARK_API_KEY", "http_proxy", "HTTP_PROXY"}) {
      options.env[name] = std::nullopt;
    }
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
    const std::string payload = body.is_null() ? "" : body.dump();
    auto result = method == "GET"    ? client.Get(path)
                  : method == "PATCH" ? client.Patch(path, payload, "application/json")
                                      : client.Post(path, payload, "application/json");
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
  static std::string value(const std::string& sql) {
    auto row = db().fetch_one(sql, nlohmann::json::array());
    if (!row) return "missing";
    const auto& v = (*row)["v"];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  static bool eventually(const std::function<bool()>& done, int attempts = 600) {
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

  // A book in the audit stage with its first chapter written, as the writer
  // leaves it, and the given review switches.
  static void book_awaiting_audit(const std::string& id, bool auto_approve, const ordered_json& prefs) {
    auto made = call("POST", "/api/v1/novels/", ordered_json{{"novel_id", id}, {"title", "书"}, {"author", "作者"}});
    ASSERT_EQ(made["_status"], 201) << made.dump();
    auto& connection = db().get_connection();
    connection.execute("INSERT INTO chapters (id, novel_id, number, title, content, status, word_count) VALUES (?, ?, "
                       "1, '第一章', ?, 'completed', 24)",
                       nlohmann::json::array({id + "-c1", id, "林舟推开门，雨声停了。他把账本塞进怀里，走进夜色。"}));
    connection.execute("UPDATE novels SET current_stage = 'auditing', current_auto_chapters = 1, auto_approve_mode = ?, "
                       "generation_prefs_json = ? WHERE id = ?",
                       nlohmann::json::array({auto_approve ? 1 : 0, prefs.dump(), id}));
    connection.commit();
  }

  // Accepts and commits the chapter audit waiting in the AI request panel.
  static void accept_audit_in_panel(const std::string& id) {
    ordered_json status;
    ASSERT_TRUE(eventually([&] {
      status = call("GET", "/api/v1/autopilot/" + id + "/status");
      return status["review_gate"]["type"] == "chapter_review" &&
             status["review_gate"]["status"] == "awaiting_ai_review";
    })) << status.dump() << log_text();
    const std::string base = "/api/v1/ai-invocations/" + status["active_invocation_session_id"].get<std::string>();
    ordered_json session = call("GET", base);
    if (session["next_action"] == "pre_call_review_required") {
      ASSERT_EQ(call("POST", base + "/resume", ordered_json{{"resumed_by", "user"}})["_status"], 200);
    }
    ASSERT_TRUE(eventually([&] {
      session = call("GET", base);
      return session["next_action"] == "acceptance_required";
    })) << session.dump();
    EXPECT_EQ(session["session"]["operation"], "autopilot.chapter.audit");
    auto accepted =
        call("POST", base + "/accept", ordered_json{{"attempt_id", session["attempt"]["id"]}, {"accepted_by", "user"}});
    ASSERT_EQ(accepted["_status"], 200) << accepted.dump();
    auto committed = call("POST", base + "/commits", ordered_json{{"decision_id", accepted["decision"]["id"]}});
    ASSERT_EQ(committed["commit"]["status"], "succeeded") << committed.dump();
  }

  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
};

TEST_F(AutopilotAuditScenariosTest, WhereAnAuditedChapterLeavesTheBook) {
  const ordered_json every_switch{{"pause_after_each_chapter_audit", true},
                                  {"audit_pause_on_hard_fail", true},
                                  {"audit_pause_on_anti_ai_severe", true}};
  const ordered_json each_chapter{{"pause_after_each_chapter_audit", true}};
  struct Case {
    const char* id;
    const char* name;
    bool auto_approve;
    ordered_json prefs;
    int target;
    const char* stage;   // where the book waits or ends
    const char* status;  // its autopilot status there
    const char* log_line;
    const char* gate_action;  // the cockpit's gate label, or "" for none
  };
  const std::vector<Case> cases = {
      {"s1", "auto-approve passes every switch", true, every_switch, 1, "completed", "stopped", "全书完成，共 1 章", ""},
      {"s2", "no switch: the book ends", false, ordered_json::object(), 1, "completed", "stopped", "全书完成，共 1 章", ""},
      {"s3", "a pause after each chapter", false, each_chapter, 3, "paused_for_review", "running",
       "章末审阅闸门：进入 paused_for_review（每章一停=true", "确认审阅，继续"},
      {"s4", "the book is done but the gate is open", false, each_chapter, 1, "paused_for_review", "running",
       "全书已完成 1 章，但章末闸门打开：保持待审阅，恢复后继续结束流程", "确认审阅，继续"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.id;
    book_awaiting_audit(id, c.auto_approve, c.prefs);
    auto started = call("POST", "/api/v1/autopilot/" + id + "/start", ordered_json{{"target_chapters", c.target}});
    ASSERT_EQ(started["_status"], 200) << started.dump();
    if (!c.auto_approve) accept_audit_in_panel(id);

    // The audit has ended once the book's last audit names chapter 1.
    ordered_json status;
    ASSERT_TRUE(eventually([&] {
      status = call("GET", "/api/v1/autopilot/" + id + "/status");
      return status["last_chapter_audit"].is_object() && status["last_chapter_audit"]["chapter_number"] == 1 &&
             status["current_stage"] == c.stage;
    })) << status.dump() << log_text();
    EXPECT_EQ(status["autopilot_status"], c.status) << status.dump();
    if (*c.log_line != '\0') EXPECT_NE(log_text().find("[" + id + "] " + c.log_line), std::string::npos);
    if (*c.gate_action != '\0') {
      EXPECT_EQ(status["review_gate"]["type"], "chapter_review") << status.dump();
      EXPECT_EQ(status["review_gate"]["action_label"], c.gate_action) << status.dump();
    }
    // One audit call per chapter: the pass after the commit adopted the
    // parked report instead of asking again.
    EXPECT_EQ(value("SELECT COUNT(*) AS v FROM ai_invocation_sessions WHERE operation = 'autopilot.chapter.audit' AND "
                    "context_json LIKE '%\"" + id + "\"%'"),
              "1");
    EXPECT_TRUE(eventually([&] {
      return value("SELECT tension_score IS NOT NULL AS v FROM chapters WHERE novel_id = '" + id + "' AND number = 1") ==
             "1";
    }));
    if (std::string(c.status) == "running") ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/stop")["_status"], 200);
  }
}

}  // namespace
