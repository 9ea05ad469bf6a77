// The chapter audit's endings on the real backend program with its worker on
// and the keyless mock model: a book is set down in the audit stage with one
// written chapter and its review switches, started, and (without
// auto-approve) its audit accepted in the AI request panel as the author
// does; each row then reads where the book stopped.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interfaces/api/autopilot_worker_fixture.h"

namespace {

using nlohmann::ordered_json;

class AutopilotAuditScenariosTest : public AutopilotWorkerBackendTest {
 protected:
  // A book in the audit stage with its first chapter written, as the writer
  // leaves it, and the given review switches.
  static void book_awaiting_audit(const std::string& id, bool auto_approve, const ordered_json& prefs) {
    create_novel(id);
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
    }, 600)) << status.dump() << log_text();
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
    }, 600)) << status.dump() << log_text();
    EXPECT_EQ(status["autopilot_status"], c.status) << status.dump();
    if (*c.log_line != '\0') {
      EXPECT_NE(log_text().find("[" + id + "] " + c.log_line), std::string::npos);
    }
    if (*c.gate_action != '\0') {
      EXPECT_EQ(status["review_gate"]["type"], "chapter_review") << status.dump();
      EXPECT_EQ(status["review_gate"]["action_label"], c.gate_action) << status.dump();
    }
    // One audit call per chapter: the pass after the commit adopted the
    // parked report instead of asking again.
    EXPECT_EQ(rows("SELECT COUNT(*) AS v FROM ai_invocation_sessions WHERE operation = 'autopilot.chapter.audit' AND "
                   "context_json LIKE '%\"" + id + "\"%'"),
              std::vector<std::string>{"1"});
    EXPECT_TRUE(eventually([&] {
      return rows("SELECT tension_score IS NOT NULL AS v FROM chapters WHERE novel_id = '" + id + "' AND number = 1") ==
             std::vector<std::string>{"1"};
    }));
    if (std::string(c.status) == "running") {
      ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/stop")["_status"], 200);
    }
  }
}

}  // namespace
