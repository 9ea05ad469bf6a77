// The autopilot control routes on the real backend program. The worker is off
// here, so every state the routes answer is the one the test made; the
// worker's own passes are in autopilot_worker_pass_test.cpp.

#include <filesystem>

#include "infrastructure/persistence/database/database_connection.h"
#include "manuscript_http_fixture.h"

namespace {

using nlohmann::ordered_json;

// The tests act through the HTTP routes and use a second connection to the backend's own SQLite
// file for what the routes do not offer: exec() and add_structure() put a book into a chosen
// state, and column() reads back what a route stored. Rows are edited before a book's first start,
// resume or reset, because after that the status is answered from a shared record and no longer
// from the row alone. The database handle is shared by the tests, so each test uses novel ids of
// its own.
class AutopilotRoutesTest : public ManuscriptHttpTest {
 protected:
  static vellumor::persistence::DatabaseConnection& db() {
    // Opened on first use, when the backend already has its data directory, and then kept for the
    // tests that follow.
    static vellumor::persistence::DatabaseConnection handle(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
            "database");
    return handle;
  }
  // Commits before returning, so the backend, which reads the file through its own connection,
  // sees the change by the next request.
  static void exec(const std::string& sql, const nlohmann::json& params) {
    auto& connection = db().get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
  // Gives the value as JSON text, so a string keeps its quotes: running comes back as "running"
  // with them, the number 3 as plain 3, SQL NULL as null. Only an absent row gives the bare word
  // missing. The column name is pasted into the SQL because a name cannot be a bound parameter, so
  // pass literals only.
  static std::string column(const std::string& id, const std::string& name) {
    auto row = db().fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?",
                              nlohmann::json::array({id}));
    return row ? (*row)["v"].dump() : "missing";
  }
  static std::string path(const std::string& id, const std::string& what) {
    return "/api/v1/autopilot/" + id + what;
  }
  // Builds the tree from the top down, each node naming its parent: ap-r1 gets ap-r1-v1, then
  // ap-r1-a1 below it, and ap-r1-c1 below that if a chapter is wanted. Whether the act has a
  // chapter decides where a resume continues.
  static void add_structure(const std::string& id, bool with_chapter) {
    exec(
        "INSERT INTO story_nodes (id, novel_id, node_type, number, title) VALUES (?, ?, 'volume', "
        "1, '卷一')",
        nlohmann::json::array({id + "-v1", id}));
    exec(
        "INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, title) VALUES (?, ?, "
        "?, 'act', 1, '幕一')",
        nlohmann::json::array({id + "-a1", id, id + "-v1"}));
    if (with_chapter) {
      exec(
          "INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, title) VALUES (?, "
          "?, ?, 'chapter', 1, '章')",
          nlohmann::json::array({id + "-c1", id, id + "-a1"}));
    }
  }
};

TEST_F(AutopilotRoutesTest, StartWritesTheRowBeforeAnsweringAndRefusesBadTargets) {
  create_novel("ap-start");
  struct Bad {
    const char* name;
    ordered_json body;
    const char* field;
  };
  // The numeric rows lie at the edges: 0 and 10000 chapters, where the start's message names 9999
  // as the cap, and 499 and 20001 words. The last row has the wrong type, and each refusal must
  // name the field at fault.
  const Bad bad[] = {
      {"zero chapters", {{"target_chapters", 0}}, "body.target_chapters"},
      {"too many chapters", {{"target_chapters", 10000}}, "body.target_chapters"},
      {"too short", {{"target_words_per_chapter", 499}}, "body.target_words_per_chapter"},
      {"too long", {{"target_words_per_chapter", 20001}}, "body.target_words_per_chapter"},
      {"not an integer", {{"target_chapters", "三"}}, "body.target_chapters"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    expect_refusal(call("POST", path("ap-start", "/start"), row.body), 422, row.field);
  }
  EXPECT_EQ(column("ap-start", "autopilot_status"), "\"stopped\"")
      << "a refused start writes nothing";
  EXPECT_EQ(call("GET", path("ap-start", "/status")).body["_from_shared_memory"], false)
      << "no record either";

  // The body leaves out the chapter length, so the 2500 in the message does not come from this
  // request.
  auto started = call("POST", path("ap-start", "/start"), ordered_json{{"target_chapters", 3}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["message"], "自动驾驶已启动，目标 3 章 × 2500 字/章（保护上限 9999 章）");
  EXPECT_EQ(started.body["current_stage"], "macro_planning");
  // The row reads "running" once the answer is back: the signal went out last.
  EXPECT_EQ(column("ap-start", "autopilot_status"), "\"running\"");
  EXPECT_EQ(column("ap-start", "target_chapters"), "3");
  EXPECT_EQ(column("ap-start", "current_stage"), "\"macro_planning\"");
  auto status = call("GET", path("ap-start", "/status")).body;
  EXPECT_EQ(status["autopilot_status"], "running");
  EXPECT_EQ(status["target_chapters"], 3);
  // The same flag was false before the start, so this shows that the start made the shared record.
  EXPECT_EQ(status["_from_shared_memory"], true);

  expect_refusal(call("POST", path("ap-ghost", "/start")), 404, "小说不存在");
  expect_refusal(call("GET", path("ap-ghost", "/status")), 404, "小说不存在");
}

// The start's read-back repairs a status that a whole-novel save wrote back,
// but never undoes a book finished in the meantime (a short book the worker
// took from the shared record). A one-shot trigger plays the other writer,
// right after the start's own write.
TEST_F(AutopilotRoutesTest, TheStartsRepairKeepsABookFinishedMeanwhile) {
  // A trigger keeps no state between firings, so this table remembers for each novel whether its
  // trigger has already fired.
  exec("CREATE TABLE IF NOT EXISTS test_once (novel_id TEXT PRIMARY KEY, fired INTEGER)",
       nlohmann::json::array());
  struct Case {
    const char* id;
    const char* meanwhile;  // what the other writer leaves in the row
    const char* status;     // the row's status once the start has answered
    const char* stage;
  };
  // Both writers set the status back to stopped; only the stage tells them apart. With completed
  // the start must leave the row alone, and without it the start must write running again.
  const Case cases[] = {
      {"ap-finished", "autopilot_status = 'stopped', current_stage = 'completed'", "\"stopped\"",
       "\"completed\""},
      {"ap-old-save", "autopilot_status = 'stopped'", "\"running\"", "\"macro_planning\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    create_novel(c.id);
    // The row has to exist before the start: without it the trigger's subquery gives NULL, NULL =
    // 0 is not true, and the other writer would never act.
    exec("INSERT INTO test_once (novel_id, fired) VALUES (?, 0)", nlohmann::json::array({c.id}));
    // The trigger is stored in the database file, so it fires on the backend's connection as well.
    // For ap-old-save the start writes running, the trigger marks itself fired and sets stopped,
    // the start's repair writes running again, and this time fired is 1, so the repair stands. The
    // id is pasted in because a trigger body takes no bound parameters, and the name is quoted
    // because the id has a hyphen.
    exec(std::string("CREATE TRIGGER \"meanwhile_") + c.id +
             "\" AFTER UPDATE OF autopilot_status ON novels WHEN NEW.id = '" + c.id +
             "' AND NEW.autopilot_status = 'running' AND (SELECT fired FROM test_once WHERE "
             "novel_id = NEW.id) = 0 "
             "BEGIN UPDATE test_once SET fired = 1 WHERE novel_id = NEW.id; UPDATE novels SET " +
             c.meanwhile + " WHERE id = NEW.id; END",
         nlohmann::json::array());
    auto started = call("POST", path(c.id, "/start"), ordered_json{{"target_chapters", 1}});
    ASSERT_EQ(started.status, 200) << started.body.dump();
    EXPECT_EQ(column(c.id, "autopilot_status"), c.status);
    EXPECT_EQ(column(c.id, "current_stage"), c.stage);
  }
}

TEST_F(AutopilotRoutesTest, AStartWithoutBodyOnAZeroTargetAimsAtOneChapter) {
  create_novel("ap-zero");
  // Written by SQL because the start route itself refuses a target of 0.
  exec("UPDATE novels SET target_chapters = 0, current_stage = 'planning' WHERE id = ?",
       nlohmann::json::array({"ap-zero"}));
  auto started = call("POST", path("ap-zero", "/start"));
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["target_chapters"], 1);
  EXPECT_EQ(started.body["current_stage"], "macro_planning");
}

TEST_F(AutopilotRoutesTest, StopIsIdempotentAndRefusedForAnUnknownNovel) {
  create_novel("ap-stop");
  ASSERT_EQ(call("POST", path("ap-stop", "/start")).status, 200);
  EXPECT_EQ(call("POST", path("ap-stop", "/stop")).body["message"], "自动驾驶已停止");
  // Only the message tells the two stops apart; it shows that the second one found nothing to do.
  EXPECT_EQ(call("POST", path("ap-stop", "/stop")).body["message"], "自动驾驶已停止（幂等跳过）");
  EXPECT_EQ(call("GET", path("ap-stop", "/status")).body["autopilot_status"], "stopped");
  // A stop of a book that does not exist makes no record, after which every
  // route would answer for it.
  expect_refusal(call("POST", path("ap-nobody", "/stop")), 404, "小说不存在");
  expect_refusal(call("GET", path("ap-nobody", "/status")), 404, "小说不存在");
}

// The checks are met one after the other: first the stage, then the structure. Each refusal is
// cleared by one change to the database before the next call, so the order of the steps is part of
// the test.
TEST_F(AutopilotRoutesTest, ResumeNeedsAReviewStageAStructureAndAnOpenGate) {
  create_novel("ap-r1");
  // No shared record: the stored stage decides.
  expect_refusal(call("POST", path("ap-r1", "/resume")), 400,
                 "当前不在审阅等待状态（当前：planning）");
  exec("UPDATE novels SET current_stage = 'paused_for_review' WHERE id = ?",
       nlohmann::json::array({"ap-r1"}));
  expect_refusal(call("POST", path("ap-r1", "/resume")), 409,
                 "宏观结构尚未生成，不能继续自动驾驶。请先重新生成并确认结构树。");
  // A volume and an act without chapters are enough to pass the structure check, and the resume
  // then goes on to plan the act.
  add_structure("ap-r1", /*with_chapter=*/false);
  auto resumed = call("POST", path("ap-r1", "/resume"));
  ASSERT_EQ(resumed.status, 200) << resumed.body.dump();
  EXPECT_EQ(resumed.body["message"], "已恢复：继续幕级规划");
  EXPECT_EQ(resumed.body["current_stage"], "act_planning");
  EXPECT_EQ(column("ap-r1", "autopilot_status"), "\"running\"");

  create_novel("ap-r2");
  exec("UPDATE novels SET current_stage = 'paused_for_review' WHERE id = ?",
       nlohmann::json::array({"ap-r2"}));
  // The same stage as before, but the act already has a chapter, so the resume skips planning and
  // goes to writing.
  add_structure("ap-r2", /*with_chapter=*/true);
  auto writing = call("POST", path("ap-r2", "/resume"));
  EXPECT_EQ(writing.body["message"], "已恢复：当前幕已有章节规划，进入正文撰写");
  EXPECT_EQ(writing.body["current_stage"], "writing");
  // Now the record says "writing": not a review stage.
  expect_refusal(call("POST", path("ap-r2", "/resume")), 400,
                 "当前不在审阅等待状态（当前：writing）");
  expect_refusal(call("POST", path("ap-none", "/resume")), 404, "小说不存在");
}

TEST_F(AutopilotRoutesTest, TheCircuitBreakerViewFollowsStatusAndCount) {
  struct Row {
    const char* id;
    const char* status;
    int errors;
    const char* state;
  };
  // The count alone does not decide: cb-1 and cb-3 both have 2 errors, yet the running book is
  // half_open and the stopped one closed. A running book without errors is closed, and the status
  // error with 3 errors is open.
  const Row rows[] = {{"cb-1", "running", 2, "half_open"},
                      {"cb-2", "running", 0, "closed"},
                      {"cb-3", "stopped", 2, "closed"},
                      {"cb-4", "error", 3, "open"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    create_novel(row.id);
    exec("UPDATE novels SET autopilot_status = ?, consecutive_error_count = ? WHERE id = ?",
         nlohmann::json::array({row.status, row.errors, row.id}));
    auto view = call("GET", path(row.id, "/circuit-breaker"));
    ASSERT_EQ(view.status, 200) << view.body.dump();
    // Comparing the dumped text also checks the order of the keys, which ordered_json keeps as
    // written.
    EXPECT_EQ(view.body.dump(), ordered_json({{"status", row.state},
                                              {"error_count", row.errors},
                                              {"max_errors", 3},
                                              {"last_error", nullptr},
                                              {"error_history", ordered_json::array()}})
                                    .dump());
  }
  expect_refusal(call("GET", path("cb-none", "/circuit-breaker")), 404, "小说不存在");
  expect_refusal(call("POST", path("cb-none", "/circuit-breaker/reset")), 404, "小说不存在");

  auto reset = call("POST", path("cb-1", "/circuit-breaker/reset"));
  EXPECT_EQ(reset.body["message"], "熔断计数已清零");
  auto after = call("GET", path("cb-1", "/status")).body;
  EXPECT_EQ(after["autopilot_status"], "running") << "a reset keeps a running novel running";
  EXPECT_EQ(after["consecutive_error_count"], 0);

  // A suspended book is not set running by the reset: its breaker closes and its status becomes
  // stopped, whereas cb-1 above was running and stays so.
  ASSERT_EQ(call("POST", path("cb-4", "/circuit-breaker/reset")).status, 200);
  EXPECT_EQ(call("GET", path("cb-4", "/circuit-breaker")).body["status"], "closed");
  auto reset_status = call("GET", path("cb-4", "/status")).body;
  EXPECT_EQ(reset_status["autopilot_status"], "stopped");
  // The record the reset made carries the stored book, not the defaults.
  EXPECT_EQ(reset_status["current_stage"], "planning");
}

}  // namespace
