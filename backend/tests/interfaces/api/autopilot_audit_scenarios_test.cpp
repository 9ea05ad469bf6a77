// The chapter audit's endings on the real backend program with its worker on
// and the keyless mock model: a book is set down in the audit stage with one
// written chapter and its review switches, started, and (without
// auto-approve) its audit accepted in the AI request panel as the author
// does; each row then reads where the book stopped.
//
// The voice rows steer the statistical voice score through the book's
// fingerprint: the plain chapter has no adjective and sentences of 11.5
// characters on average, so a fingerprint of density 0 and sentence length L
// scores (1 + 11.5 / L) / 2 (L = 23 gives 0.75, 23.96 gives 0.74, 57.5 gives
// 0.6). Five later chapters scored 0.5 keep the book's drift alert raised
// whatever chapter 1 scores, so the rows differ in the similarity alone.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "interfaces/api/autopilot_worker_fixture.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kPlainChapter = "林舟推开门，雨声停了。他把账本塞进怀里，走进夜色。";
// Two stock micro-expressions in a short chapter: graded "严重".
constexpr const char* kMachineLikeChapter =
    "林舟嘴角勾起一抹笑意，眼中闪过一丝寒光。他把账本塞进怀里，走进夜色。";

class AutopilotAuditScenariosTest : public AutopilotWorkerBackendTest {
 protected:
  // A book in the audit stage with its first chapter written, as the writer
  // leaves it, and the given review switches.
  static void book_awaiting_audit(const std::string& id, bool auto_approve,
                                  const ordered_json& prefs,
                                  const std::string& content = kPlainChapter) {
    create_novel(id);
    auto& connection = db().get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, "
        "tension_score) "
        "VALUES (?, ?, 1, '第一章', ?, 'completed', 24, 50.0)",
        nlohmann::json::array({id + "-c1", id, content}));
    connection.execute(
        "UPDATE novels SET current_stage = 'auditing', current_auto_chapters = 1, "
        "auto_approve_mode = ?, "
        "generation_prefs_json = ? WHERE id = ?",
        nlohmann::json::array({auto_approve ? 1 : 0, prefs.dump(), id}));
    connection.commit();
  }

  // The author's voice as a fingerprint of ten samples, and the drift alert
  // raised by five later chapters scored 0.5.
  static void voice_with_drift_alert(const std::string& id, double sentence_length) {
    auto& connection = db().get_connection();
    connection.execute(
        "INSERT INTO voice_fingerprint (fingerprint_id, novel_id, pov_character_id, "
        "adjective_density, "
        "avg_sentence_length, sentence_count, sample_count) VALUES (?, ?, NULL, 0, ?, 20, 10)",
        nlohmann::json::array({id + "-fp", id, sentence_length}));
    for (int chapter = 2; chapter <= 6; ++chapter) {
      connection.execute(
          "INSERT INTO chapter_style_scores (score_id, novel_id, chapter_number, "
          "adjective_density, "
          "avg_sentence_length, sentence_count, similarity_score) VALUES (?, ?, ?, 0, 40, 2, 0.5)",
          nlohmann::json::array({id + "-s" + std::to_string(chapter), id, chapter}));
    }
    connection.commit();
  }

  static ordered_json shared_record(const std::string& id) {
    return call("GET", "/api/v1/autopilot/debug/shared-state?novel_id=" + id)["novel_state"];
  }

  // Accepts and commits the chapter audit waiting in the AI request panel.
  static void accept_audit_in_panel(const std::string& id) {
    ordered_json status;
    ASSERT_TRUE(eventually(
        [&] {
          status = call("GET", "/api/v1/autopilot/" + id + "/status");
          return status["review_gate"]["type"] == "chapter_review" &&
                 status["review_gate"]["status"] == "awaiting_ai_review";
        },
        600))
        << status.dump() << log_text();
    const std::string base =
        "/api/v1/ai-invocations/" + status["active_invocation_session_id"].get<std::string>();
    ordered_json session = call("GET", base);
    if (session["next_action"] == "pre_call_review_required") {
      ASSERT_EQ(call("POST", base + "/resume", ordered_json{{"resumed_by", "user"}})["_status"],
                200);
    }
    ASSERT_TRUE(eventually([&] {
      session = call("GET", base);
      return session["next_action"] == "acceptance_required";
    })) << session.dump();
    EXPECT_EQ(session["session"]["operation"], "autopilot.chapter.audit");
    auto accepted =
        call("POST", base + "/accept",
             ordered_json{{"attempt_id", session["attempt"]["id"]}, {"accepted_by", "user"}});
    ASSERT_EQ(accepted["_status"], 200) << accepted.dump();
    auto committed =
        call("POST", base + "/commits", ordered_json{{"decision_id", accepted["decision"]["id"]}});
    ASSERT_EQ(committed["commit"]["status"], "succeeded") << committed.dump();
  }
};

TEST_F(AutopilotAuditScenariosTest, WhereAnAuditedChapterLeavesTheBook) {
  const ordered_json every_switch{{"pause_after_each_chapter_audit", true},
                                  {"audit_pause_on_hard_fail", true},
                                  {"audit_pause_on_anti_ai_severe", true}};
  const ordered_json each_chapter{{"pause_after_each_chapter_audit", true}};
  const ordered_json hard_fail{{"audit_pause_on_hard_fail", true}};
  const ordered_json anti_ai_severe{{"audit_pause_on_anti_ai_severe", true}};
  const char* const hard_voice_gate =
      "章末审阅闸门：进入 "
      "paused_for_review（每章一停=false，硬伤停机=true，Anti-AI严重=false；narrative_ok=true "
      "hard_voice=true";
  struct Case {
    const char* id;
    const char* name;
    bool auto_approve;
    ordered_json prefs;
    int target;
    const char* stage;   // where the book waits or ends
    const char* status;  // its autopilot status there
    std::vector<std::string> log_lines;
    const char* gate_action;  // the cockpit's gate label, or "" for none
    const char* content = kPlainChapter;
    double fingerprint_sentence_length = 0;  // 0: the book has no voice fingerprint
    ordered_json similarity = nullptr;       // the last audit's similarity
    const char* anti_ai = "纯净";            // the stored anti-AI assessment
  };
  const std::vector<Case> cases = {
      {"s1",
       "auto-approve passes every switch",
       true,
       every_switch,
       1,
       "completed",
       "stopped",
       {"全书完成，共 1 章"},
       ""},
      {"s2",
       "no switch: the book ends",
       false,
       ordered_json::object(),
       1,
       "completed",
       "stopped",
       {"全书完成，共 1 章"},
       ""},
      {"s3",
       "a pause after each chapter",
       false,
       each_chapter,
       3,
       "paused_for_review",
       "running",
       {"章末审阅闸门：进入 paused_for_review（每章一停=true"},
       "确认审阅，继续"},
      {"s4",
       "the book is done but the gate is open",
       false,
       each_chapter,
       1,
       "paused_for_review",
       "running",
       {"全书已完成 1 章，但章末闸门打开：保持待审阅，恢复后继续结束流程"},
       "确认审阅，继续"},
      {"s5",
       "drift at 0.74: a hard voice failure stops the book",
       false,
       hard_fail,
       1,
       "paused_for_review",
       "running",
       {"章节 1 文风仍偏离，但已完成有限次定向修正，保留本章继续推进", hard_voice_gate,
        "全书已完成 1 章，但章末闸门打开"},
       "确认审阅，继续",
       kPlainChapter,
       23.96,
       0.74},
      {"s6",
       "drift at 0.75: no hard failure, the book ends",
       false,
       hard_fail,
       1,
       "completed",
       "stopped",
       {"文风告警来自历史窗口，当前章节相似度未低于阈值，保留本章", "全书完成，共 1 章"},
       "",
       kPlainChapter,
       23.0,
       0.75},
      {"s7",
       "drift at 0.6: one rewrite that changes nothing, then a hard voice failure",
       false,
       hard_fail,
       1,
       "paused_for_review",
       "running",
       {"章节 1 文风偏离严重（similarity=0.6000），开始第 1/3 次定向修文",
        "定向修文未产生有效变化，停止继续重试", hard_voice_gate},
       "确认审阅，继续",
       kPlainChapter,
       57.5,
       0.6},
      {"s8",
       "anti-AI 严重 with its switch stops the book",
       false,
       anti_ai_severe,
       1,
       "paused_for_review",
       "running",
       {"🛡️ 章节 1 AI味过重",
        "章末审阅闸门：进入 paused_for_review（每章一停=false，硬伤停机=false，Anti-AI严重=true；"
        "narrative_ok=true hard_voice=false assessment=严重）"},
       "确认审阅，继续",
       kMachineLikeChapter,
       0,
       nullptr,
       "严重"},
      {"s9",
       "anti-AI 严重 without its switch: the book ends",
       false,
       hard_fail,
       1,
       "completed",
       "stopped",
       {"🛡️ 章节 1 AI味过重", "全书完成，共 1 章"},
       "",
       kMachineLikeChapter,
       0,
       nullptr,
       "严重"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.id;
    book_awaiting_audit(id, c.auto_approve, c.prefs, c.content);
    if (c.fingerprint_sentence_length > 0)
      voice_with_drift_alert(id, c.fingerprint_sentence_length);
    auto started = call("POST", "/api/v1/autopilot/" + id + "/start",
                        ordered_json{{"target_chapters", c.target}});
    ASSERT_EQ(started["_status"], 200) << started.dump();
    if (!c.auto_approve) accept_audit_in_panel(id);

    // The audit has ended once the book's last audit names chapter 1.
    ordered_json status;
    ASSERT_TRUE(eventually(
        [&] {
          status = call("GET", "/api/v1/autopilot/" + id + "/status");
          // The stage and the status are two writes: wait for both.
          return status["last_chapter_audit"].is_object() &&
                 status["last_chapter_audit"]["chapter_number"] == 1 &&
                 status["current_stage"] == c.stage && status["autopilot_status"] == c.status;
        },
        600))
        << status.dump() << log_text();
    EXPECT_EQ(status["autopilot_status"], c.status) << status.dump();
    // The worker logs a stage after writing it: wait for the lines too.
    std::string log;
    const auto logged = [&](const std::string& line) {
      return log.find("[" + id + "] " + line) != std::string::npos;
    };
    eventually([&] {
      log = log_text();
      return std::all_of(c.log_lines.begin(), c.log_lines.end(), logged);
    });
    for (const std::string& line : c.log_lines) EXPECT_TRUE(logged(line)) << line;
    if (*c.gate_action != '\0') {
      EXPECT_EQ(status["review_gate"]["type"], "chapter_review") << status.dump();
      EXPECT_EQ(status["review_gate"]["action_label"], c.gate_action) << status.dump();
    }
    const ordered_json audit = status["last_chapter_audit"];
    EXPECT_EQ(audit["similarity_score"], c.similarity) << audit.dump();
    if (c.fingerprint_sentence_length > 0) {
      EXPECT_EQ(audit["drift_alert"], true) << audit.dump();
      EXPECT_EQ(audit["narrative_sync_ok"], true) << audit.dump();
    }
    // The chapter is kept as written: no rewrite took, none is ever undone.
    EXPECT_EQ(
        rows("SELECT content || '|' || status AS v FROM chapters WHERE novel_id = '" + id + "'"),
        std::vector<std::string>{std::string(c.content) + "|completed"});
    // The scan's row goes through the queued writer and may land after the stage.
    const std::string anti_ai_sql =
        "SELECT overall_assessment AS v FROM anti_ai_audits WHERE novel_id = '" + id +
        "' AND chapter_number = 1";
    EXPECT_TRUE(eventually([&] { return !rows(anti_ai_sql).empty(); }));
    EXPECT_EQ(rows(anti_ai_sql), std::vector<std::string>{c.anti_ai});
    // One audit call per chapter: the pass after the commit adopted the
    // parked report instead of asking again, and cleared the hand-over.
    EXPECT_EQ(rows("SELECT COUNT(*) AS v FROM ai_invocation_sessions WHERE operation = "
                   "'autopilot.chapter.audit' AND "
                   "context_json LIKE '%\"" +
                   id + "\"%'"),
              std::vector<std::string>{"1"});
    if (!c.auto_approve) {
      const ordered_json record = shared_record(id);
      ASSERT_TRUE(record.is_object()) << record.dump();
      EXPECT_TRUE(
          record.value("autopilot_pending_audit_chapter_number", ordered_json(nullptr)).is_null())
          << record.dump();
      EXPECT_TRUE(record.value("autopilot_pending_audit_report", ordered_json(nullptr)).is_null())
          << record.dump();
      EXPECT_EQ(record.value("requires_ai_review", ordered_json(nullptr)), false) << record.dump();
    }
    EXPECT_TRUE(eventually([&] {
      return rows("SELECT tension_score IS NOT NULL AS v FROM chapters WHERE novel_id = '" + id +
                  "' AND number = 1") == std::vector<std::string>{"1"};
    }));
    if (std::string(c.status) == "running") {
      ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/stop")["_status"], 200);
    }
  }
}

}  // namespace
