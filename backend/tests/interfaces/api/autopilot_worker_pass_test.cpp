// The autopilot with its worker on, on the real backend program and the
// keyless mock model: the worker passes every 0.2 s and walks a book through
// planning, writing and auditing.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "interfaces/api/autopilot_worker_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

class AutopilotWorkerPassTest : public AutopilotWorkerBackendTest {};

TEST_F(AutopilotWorkerPassTest, AnAutoApprovedBookIsPlannedWrittenAndAuditedToItsEnd) {
  create_novel("n1");
  ASSERT_EQ(call("PATCH", "/api/v1/novels/n1/auto-approve-mode",
                 ordered_json{{"auto_approve_mode", true}})["_status"],
            200);
  auto started = call("POST", "/api/v1/autopilot/n1/start", ordered_json{{"target_chapters", 2}});
  ASSERT_EQ(started["_status"], 200) << started.dump();
  EXPECT_EQ(started["message"], "自动驾驶已启动，目标 2 章 × 2500 字/章（保护上限 9999 章）");

  EXPECT_TRUE(eventually(
      [] { return call("GET", "/api/v1/autopilot/n1/status")["daemon_alive"] == true; }));
  ASSERT_TRUE(eventually([] { return column("n1", "current_stage") == "\"completed\""; }, 1200))
      << log_text();
  EXPECT_EQ(column("n1", "autopilot_status"), "\"stopped\"");
  EXPECT_EQ(column("n1", "last_audit_chapter_number"), "2");
  EXPECT_NE(log_text().find("全书完成，共 2 章"), std::string::npos);

  // Two chapters of plain prose. Keyless, nothing judges their tension: each
  // row keeps its unscored default (no dimensions) and the status says
  // unscored, never a made-up middle value.
  const auto chapters = db().fetch_all(
      "SELECT number, content, tension_score, plot_tension FROM chapters WHERE novel_id = 'n1' AND "
      "status = 'completed' "
      "ORDER BY number",
      nlohmann::json::array());
  ASSERT_EQ(chapters.size(), 2u);
  for (const auto& chapter : chapters) {
    const std::string content = chapter["content"].get<std::string>();
    EXPECT_FALSE(content.empty());
    EXPECT_TRUE(nlohmann::json::parse(content, nullptr, false).is_discarded()) << content;
    EXPECT_TRUE(chapter["tension_score"].is_number()) << chapter.dump();
    EXPECT_TRUE(chapter["plot_tension"].is_null()) << chapter.dump();
  }

  auto status = call("GET", "/api/v1/autopilot/n1/status");
  EXPECT_EQ(status["last_chapter_tension"], -1) << status.dump();
  EXPECT_EQ(status["completed_chapters"], 2) << status.dump();
  EXPECT_EQ(status["progress_pct"], 100.0) << status.dump();
  EXPECT_EQ(status["last_chapter_audit"]["chapter_number"], 2) << status.dump();

  // The planning the walk went through, once each.
  EXPECT_EQ(rows("SELECT node_type || ':' || COUNT(*) AS v FROM story_nodes WHERE novel_id = 'n1' "
                 "AND node_type != "
                 "'chapter' GROUP BY node_type ORDER BY node_type"),
            (std::vector<std::string>{"act:3", "part:1", "volume:1"}));
  // Every call ran under the direct policy: auto-approve never waits.
  EXPECT_EQ(
      rows("SELECT DISTINCT operation || '|' || status || '|' || policy AS v FROM "
           "ai_invocation_sessions WHERE "
           "context_json LIKE '%\"n1\"%' AND operation IN ('autopilot.macro.plan', "
           "'autopilot.act.plan', "
           "'autopilot.chapter.prose', 'autopilot.chapter.audit', 'autopilot.chapter.aftermath') "
           "ORDER BY 1"),
      (std::vector<std::string>{
          "autopilot.act.plan|completed|DIRECT", "autopilot.chapter.aftermath|completed|DIRECT",
          "autopilot.chapter.audit|completed|DIRECT", "autopilot.chapter.prose|completed|DIRECT",
          "autopilot.macro.plan|completed|DIRECT"}));
  // Each chapter got its stored anti-AI row.
  EXPECT_EQ(rows("SELECT COUNT(*) AS v FROM anti_ai_audits WHERE novel_id = 'n1'"),
            std::vector<std::string>{"2"});
}

// Runs, accepts and commits a waiting session in the AI request panel, as
// the author does; answers the session's operation.
std::string drive_session_in_panel(
    const std::function<ordered_json(const std::string&, const std::string&, const ordered_json&)>&
        call,
    const std::function<bool(const std::function<bool()>&)>& eventually, const std::string& id) {
  const std::string base = "/api/v1/ai-invocations/" + id;
  ordered_json session = call("GET", base, nullptr);
  if (session["next_action"] == "pre_call_review_required") {
    EXPECT_EQ(call("POST", base + "/resume", ordered_json{{"resumed_by", "user"}})["_status"], 200);
  }
  EXPECT_TRUE(eventually([&] {
    session = call("GET", base, nullptr);
    return session["next_action"] == "acceptance_required";
  })) << session.dump();
  auto accepted =
      call("POST", base + "/accept",
           ordered_json{{"attempt_id", session["attempt"]["id"]}, {"accepted_by", "user"}});
  EXPECT_EQ(accepted["_status"], 200) << accepted.dump();
  auto committed =
      call("POST", base + "/commits", ordered_json{{"decision_id", accepted["decision"]["id"]}});
  EXPECT_EQ(committed["commit"]["status"], "succeeded") << committed.dump();
  return session["session"]["operation"].is_string()
             ? session["session"]["operation"].get<std::string>()
             : "";
}

TEST_F(AutopilotWorkerPassTest,
       WithoutAutoApproveProseAndAuditWaitInThePanelAndTheBookGoesOnAfterTheirCommits) {
  create_novel("n4");
  ASSERT_EQ(
      call("POST", "/api/v1/autopilot/n4/start", ordered_json{{"target_chapters", 1}})["_status"],
      200);
  std::vector<std::string> driven;
  ordered_json status;
  // The author answers every wait until the book ends: AI calls in the
  // panel, structure confirmations by resuming.
  for (int round = 0; round < 40; ++round) {
    status = call("GET", "/api/v1/autopilot/n4/status");
    if (status["current_stage"] == "completed") break;
    const ordered_json gate = status["review_gate"];
    if (status["current_stage"] != "paused_for_review" || !gate.is_object()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const std::string id =
        status.value("active_invocation_session_id", ordered_json("")).is_string()
            ? status.value("active_invocation_session_id", std::string())
            : std::string();
    if (status["requires_ai_review"] == true && !id.empty()) {
      driven.push_back(drive_session_in_panel(
          [](const std::string& m, const std::string& p, const ordered_json& b) {
            return call(m, p, b);
          },
          [](const std::function<bool()>& done) { return eventually(done); }, id));
    } else if (gate["can_resume"] == true) {
      ASSERT_EQ(call("POST", "/api/v1/autopilot/n4/resume")["_status"], 200);
    }
    // Wait until the worker has moved past this wait.
    eventually([&] {
      const auto now = call("GET", "/api/v1/autopilot/n4/status");
      return now["current_stage"] != "paused_for_review" ||
             now["active_invocation_session_id"] != status["active_invocation_session_id"] ||
             now["review_gate"] != gate;
    });
  }
  ASSERT_EQ(status["current_stage"], "completed") << status.dump() << log_text();
  EXPECT_EQ(status["autopilot_status"], "stopped");
  EXPECT_NE(std::find(driven.begin(), driven.end(), "autopilot.chapter.prose"), driven.end());
  EXPECT_NE(std::find(driven.begin(), driven.end(), "autopilot.chapter.audit"), driven.end());
  // The status reads the worker's record; the row follows through the queued writer.
  EXPECT_TRUE(eventually([] { return column("n4", "last_audit_chapter_number") == "1"; }))
      << column("n4", "last_audit_chapter_number");
  // The pass after the commit adopted the parked report: no second audit call.
  EXPECT_EQ(rows("SELECT COUNT(*) AS v FROM ai_invocation_sessions WHERE operation = "
                 "'autopilot.chapter.audit' AND "
                 "context_json LIKE '%\"n4\"%'"),
            std::vector<std::string>{"1"});
  // One plan, one session: the book planned once on its way through the panel.
  EXPECT_EQ(rows("SELECT COUNT(*) AS v FROM ai_invocation_sessions WHERE operation = "
                 "'autopilot.macro.plan' AND "
                 "context_json LIKE '%\"n4\"%'"),
            std::vector<std::string>{"1"});
}

TEST_F(AutopilotWorkerPassTest, ARunningBookUnderReviewGetsItsBookkeepingEachPass) {
  create_novel("n2");
  auto& connection = db().get_connection();
  connection.execute(
      "UPDATE novels SET current_stage = 'reviewing', consecutive_error_count = 2 WHERE id = 'n2'",
      nlohmann::json::array());
  connection.commit();
  ASSERT_EQ(call("POST", "/api/v1/autopilot/n2/start")["current_stage"], "reviewing");
  const std::string first = column("n2", "updated_at");
  EXPECT_TRUE(eventually([&] { return column("n2", "updated_at") != first; }))
      << "each pass stores the state";
  EXPECT_EQ(column("n2", "consecutive_error_count"), "0");
  EXPECT_EQ(column("n2", "autopilot_status"), "\"running\"");
  EXPECT_EQ(call("GET", "/api/v1/autopilot/n2/status")["needs_review"], true);
  ASSERT_EQ(call("POST", "/api/v1/autopilot/n2/stop")["_status"], 200);
}

TEST_F(AutopilotWorkerPassTest,
       WithoutAutoApproveThePlanWaitsInThePanelAndItsCommitIsStoredWithoutASecondCall) {
  create_novel("n3");
  ASSERT_EQ(
      call("POST", "/api/v1/autopilot/n3/start", ordered_json{{"target_chapters", 3}})["_status"],
      200);
  ordered_json status;
  ASSERT_TRUE(eventually([&] {
    status = call("GET", "/api/v1/autopilot/n3/status");
    // The stage reaches the stored row through the queued writer, a moment
    // after the session shows the gate.
    return status["review_gate"]["type"] == "macro_plan" &&
           status["review_gate"]["status"] == "awaiting_ai_review" &&
           status["current_stage"] == "paused_for_review";
  })) << status.dump();
  EXPECT_EQ(status["requires_ai_review"], true);
  const std::string id = status["active_invocation_session_id"];
  EXPECT_EQ(rows("SELECT status || '|' || policy AS v FROM ai_invocation_sessions WHERE id = '" +
                 id + "'"),
            std::vector<std::string>{"awaiting_pre_call_review|AUTOPILOT_PAUSE"});
  // Further passes only re-pause: no second session is opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string macro_sessions =
      "SELECT id AS v FROM ai_invocation_sessions WHERE operation = 'autopilot.macro.plan' AND "
      "context_json LIKE "
      "'%\"n3\"%'";
  EXPECT_EQ(rows(macro_sessions).size(), 1u);

  // The author runs, accepts and commits the call in the AI request panel.
  const std::string base = "/api/v1/ai-invocations/" + id;
  ASSERT_EQ(call("POST", base + "/resume", ordered_json{{"resumed_by", "user"}})["_status"], 200);
  ordered_json session;
  ASSERT_TRUE(eventually([&] {
    session = call("GET", base);
    return session["next_action"] == "acceptance_required";
  })) << session.dump();
  auto accepted =
      call("POST", base + "/accept",
           ordered_json{{"attempt_id", session["attempt"]["id"]}, {"accepted_by", "user"}});
  ASSERT_EQ(accepted["_status"], 200) << accepted.dump();
  auto committed =
      call("POST", base + "/commits", ordered_json{{"decision_id", accepted["decision"]["id"]}});
  ASSERT_EQ(committed["_status"], 200) << committed.dump();
  EXPECT_EQ(committed["commit"]["status"], "succeeded") << committed.dump();

  // The next pass stores the parked plan; the tree is there for review.
  ASSERT_TRUE(eventually([&] {
    status = call("GET", "/api/v1/autopilot/n3/status");
    return status["review_gate"]["action_label"] == "确认结构，继续";
  })) << status.dump()
      << log_text();
  EXPECT_EQ(status["current_stage"], "paused_for_review");
  EXPECT_EQ(rows(macro_sessions).size(), 1u);
  EXPECT_EQ(rows("SELECT COUNT(*) AS v FROM ai_invocation_attempts a JOIN ai_invocation_sessions s "
                 "ON s.id = "
                 "a.session_id WHERE s.id = '" +
                 id + "'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(
      rows("SELECT COUNT(*) AS v FROM story_nodes WHERE novel_id = 'n3' AND node_type = 'act'"),
      std::vector<std::string>{"3"});

  auto resumed = call("POST", "/api/v1/autopilot/n3/resume");
  ASSERT_EQ(resumed["_status"], 200) << resumed.dump();
  EXPECT_EQ(resumed["message"], "已恢复：继续幕级规划");
  ASSERT_EQ(call("POST", "/api/v1/autopilot/n3/stop")["_status"], 200);
}

}  // namespace
