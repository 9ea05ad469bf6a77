// What the control routes and the status say of a book, on the real backend
// program with its worker on and the keyless mock model: a finished book goes
// on when its target is raised, progress counts only chapters that hold text,
// the protection limit holds in both writing modes and says why, a deleted
// book is unknown everywhere, and the structure the author builds by hand is
// seen at the review gate at once.

#include <cstdlib>
#include <string>

#include "interfaces/api/autopilot_worker_fixture.h"

namespace {

using nlohmann::ordered_json;

std::string path(const std::string& id, const std::string& what) {
  return "/api/v1/autopilot/" + id + what;
}

}  // namespace

class AutopilotControlTruthTest : public AutopilotWorkerBackendTest {
 protected:
  static long long chapters_with_text(const std::string& id) {
    auto row = db().fetch_one(
        "SELECT COUNT(*) AS n FROM chapters WHERE novel_id = ? AND content_length > 0",
        nlohmann::json::array({id}));
    return (*row)["n"].get<long long>();
  }
  static long long chapter_rows(const std::string& id) {
    auto row = db().fetch_one("SELECT COUNT(*) AS n FROM chapters WHERE novel_id = ?",
                              nlohmann::json::array({id}));
    return (*row)["n"].get<long long>();
  }
  static void auto_approve(const std::string& id) {
    ASSERT_EQ(call("PATCH", "/api/v1/novels/" + id + "/auto-approve-mode",
                   ordered_json{{"auto_approve_mode", true}})["_status"],
              200);
  }
  static bool finished(const std::string& id) {
    return column(id, "current_stage") == "\"completed\"" &&
           column(id, "autopilot_status") == "\"stopped\"";
  }

  // The protection limit in the program's writing mode: the book stops after
  // as many chapters as the limit allows, says why, and a start at the same
  // limit is refused.
  static void expect_the_limit_holds(const std::string& id) {
    create_novel(id);
    auto_approve(id);
    auto started = call("POST", path(id, "/start"),
                        ordered_json{{"target_chapters", 3}, {"max_auto_chapters", 1}});
    ASSERT_EQ(started["_status"], 200) << started.dump();
    EXPECT_EQ(started["message"], "自动驾驶已启动，目标 3 章 × 2500 字/章（保护上限 1 章）");
    const std::string reason = "已达保护上限 1 章，自动驾驶已暂停";
    ASSERT_TRUE(eventually(
        [&] {
          return call("GET", path(id, "/status")).value("autopilot_stop_reason", "") == reason;
        },
        1200))
        << log_text();
    auto status = call("GET", path(id, "/status"));
    EXPECT_EQ(status["autopilot_status"], "stopped") << status.dump();
    EXPECT_EQ(status["current_stage"], "paused_for_review") << status.dump();
    EXPECT_EQ(status["max_auto_chapters"], 1) << status.dump();
    EXPECT_EQ(status["current_auto_chapters"], 1) << status.dump();
    EXPECT_EQ(column(id, "autopilot_status"), "\"stopped\"");
    EXPECT_EQ(chapters_with_text(id), 1) << "one chapter, as the limit allows";
    EXPECT_NE(log_text().find("[" + id + "] " + reason), std::string::npos);

    auto again = call("POST", path(id, "/start"),
                      ordered_json{{"target_chapters", 3}, {"max_auto_chapters", 1}});
    EXPECT_EQ(again["_status"], 409) << again.dump();
    EXPECT_EQ(again["detail"],
              "自动驾驶已为本书写了 1 章，已达保护上限 1 章。请提高保护上限再启动。");
    EXPECT_EQ(chapters_with_text(id), 1);
  }
};

TEST_F(AutopilotControlTruthTest,
       AFinishedBookGoesOnOnceItsTargetIsRaisedAndCountsOnlyChaptersWithText) {
  create_novel("more");
  auto_approve("more");
  ASSERT_EQ(call("POST", path("more", "/start"), ordered_json{{"target_chapters", 1}})["_status"],
            200);
  ASSERT_TRUE(eventually([] { return finished("more"); }, 1200)) << log_text();

  // The act plan lays down no row past the target, and the target is the one
  // denominator.
  EXPECT_EQ(chapter_rows("more"), chapters_with_text("more")) << "no empty chapter past the target";
  auto status = call("GET", path("more", "/status"));
  EXPECT_EQ(status["completed_chapters"], 1) << status.dump();
  EXPECT_EQ(status["manuscript_chapters"], 1) << status.dump();
  EXPECT_EQ(status["progress_pct_manuscript"], 100.0) << status.dump();
  EXPECT_EQ(status.value("writing_substep", std::string()), "")
      << "the audit's end clears its sub-step";
  auto stats = call("GET", "/api/v1/novels/more/statistics");
  EXPECT_EQ(stats["planned_chapters"], 1) << stats.dump();
  EXPECT_EQ(stats["completed_chapters"], 1) << stats.dump();

  // Nothing left to write: refused, and nothing changes.
  auto refused = call("POST", path("more", "/start"), ordered_json{{"target_chapters", 1}});
  EXPECT_EQ(refused["_status"], 409) << refused.dump();
  EXPECT_EQ(refused["detail"],
            "全书已有 1 章正文，已达到目标 1 章，没有要继续写的章节。请先提高目标章数再启动。");
  EXPECT_TRUE(finished("more"));

  // A raised target goes on from where the book stands.
  auto started = call("POST", path("more", "/start"), ordered_json{{"target_chapters", 2}});
  ASSERT_EQ(started["_status"], 200) << started.dump();
  EXPECT_NE(started["current_stage"], "completed") << started.dump();
  ASSERT_TRUE(eventually(
      [] { return column("more", "last_audit_chapter_number") == "2" && finished("more"); }, 1200))
      << log_text();
  status = call("GET", path("more", "/status"));
  EXPECT_EQ(status["completed_chapters"], 2) << status.dump();
  EXPECT_EQ(status["manuscript_chapters"], 2) << status.dump();
  EXPECT_EQ(status["target_chapters"], 2) << status.dump();
  EXPECT_EQ(chapters_with_text("more"), 2);
}

// Twelve chapters in three acts sized by the structure's average (five a
// piece): the last act is cut at the target, so the book ends with twelve
// rows, every one written, and no planned chapter past them.
TEST_F(AutopilotControlTruthTest, ATwelveChapterBookEndsWithTwelveWrittenRowsAndNoPlanPastThem) {
  create_novel("twelve");
  auto_approve("twelve");
  ASSERT_EQ(
      call("POST", path("twelve", "/start"), ordered_json{{"target_chapters", 12}})["_status"],
      200);
  ASSERT_TRUE(eventually([] { return finished("twelve"); }, 6000)) << log_text();
  EXPECT_EQ(chapter_rows("twelve"), 12);
  EXPECT_EQ(chapters_with_text("twelve"), 12);
  EXPECT_EQ(rows("SELECT MAX(number) AS v FROM chapters WHERE novel_id = 'twelve'"),
            std::vector<std::string>{"12"});
  EXPECT_EQ(rows("SELECT COUNT(*) AS v FROM story_nodes WHERE novel_id = 'twelve' AND node_type = "
                 "'chapter'"),
            std::vector<std::string>{"12"});
}

TEST_F(AutopilotControlTruthTest,
       ADeletedBookIsUnknownToEveryAutopilotRouteAndLeavesNothingToANewOne) {
  create_novel("gone");
  ASSERT_EQ(call("POST", path("gone", "/start"), ordered_json{{"target_chapters", 3}})["_status"],
            200);
  // Deleted while it waits for the author, so no step of it is under way.
  ASSERT_TRUE(eventually([] {
    return call("GET", path("gone", "/status"))["current_stage"] == "paused_for_review";
  })) << log_text();

  httplib::Client client = backend_->client();
  auto deleted = client.Delete("/api/v1/novels/gone");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 204);

  struct Route {
    const char* method;
    const char* what;
  };
  const Route routes[] = {
      {"GET", "/status"},         {"POST", "/start"},          {"POST", "/stop"},
      {"POST", "/resume"},        {"GET", "/circuit-breaker"}, {"POST", "/circuit-breaker/reset"},
      {"GET", "/chapter-stream"}, {"GET", "/events"},          {"GET", "/stream"}};
  for (const std::string id : {"gone", "never-made"}) {
    for (const Route& route : routes) {
      SCOPED_TRACE(id + " " + route.method + " " + route.what);
      auto answer = call(route.method, path(id, route.what));
      EXPECT_EQ(answer["_status"], 404) << answer.dump();
      EXPECT_EQ(answer["detail"], "小说不存在");
    }
    // No route made a record for it.
    EXPECT_EQ(call("GET", "/api/v1/autopilot/debug/shared-state?novel_id=" + id)["novel_state"],
              ordered_json::object());
  }

  // A new book under the same id starts from nothing.
  create_novel("gone");
  auto fresh = call("GET", path("gone", "/status"));
  ASSERT_EQ(fresh["_status"], 200) << fresh.dump();
  EXPECT_EQ(fresh["autopilot_status"], "stopped") << fresh.dump();
  EXPECT_EQ(fresh["_from_shared_memory"], false) << fresh.dump();
  EXPECT_EQ(fresh["current_auto_chapters"], 0) << fresh.dump();
  EXPECT_EQ("\"" + fresh["current_stage"].get<std::string>() + "\"",
            column("gone", "current_stage"))
      << fresh.dump();
  EXPECT_EQ(fresh["review_gate"], nullptr) << fresh.dump();
}

// The book waits at the macro-plan gate; the author stops it, builds the tree
// by hand and resumes, without a restart.
TEST_F(AutopilotControlTruthTest, ResumeSeesTheStructureTheAuthorBuiltByHand) {
  create_novel("tree");
  ASSERT_EQ(call("POST", path("tree", "/start"), ordered_json{{"target_chapters", 3}})["_status"],
            200);
  ASSERT_TRUE(eventually([] {
    auto status = call("GET", path("tree", "/status"));
    return status["current_stage"] == "paused_for_review" &&
           status["macro_structure_ready"] == false &&
           status.value("active_invocation_session_id", std::string()) != "";
  })) << log_text();
  ASSERT_EQ(call("POST", path("tree", "/stop"))["_status"], 200);
  auto refused = call("POST", path("tree", "/resume"));
  EXPECT_EQ(refused["_status"], 409) << "no structure yet: " << refused.dump();

  auto& connection = db().get_connection();
  connection.execute(
      "INSERT INTO story_nodes (id, novel_id, node_type, number, title) VALUES ('tree-v1', 'tree', "
      "'volume', 1, '卷一')",
      nlohmann::json::array());
  connection.execute(
      "INSERT INTO story_nodes (id, novel_id, parent_id, node_type, number, title) VALUES "
      "('tree-a1', 'tree', 'tree-v1', "
      "'act', 1, '幕一')",
      nlohmann::json::array());
  connection.commit();

  EXPECT_EQ(call("GET", path("tree", "/status"))["macro_structure_ready"], true);
  auto resumed = call("POST", path("tree", "/resume"));
  ASSERT_EQ(resumed["_status"], 200) << resumed.dump();
  EXPECT_EQ(resumed["message"], "已恢复：继续幕级规划");
  EXPECT_EQ(resumed["current_stage"], "act_planning");
  ASSERT_EQ(call("POST", path("tree", "/stop"))["_status"], 200);
}

TEST_F(AutopilotControlTruthTest, TheProtectionLimitStopsTheStoryPipelineAndSaysWhy) {
  expect_the_limit_holds("capped");
  EXPECT_NE(log_text().find("[capped] StoryPipeline 写作模式"), std::string::npos);
}

class AutopilotBeatWriterLimitTest : public AutopilotControlTruthTest {
 protected:
  static void SetUpTestSuite() {
    // The same program in its other writing mode, the beat-by-beat writer.
    ::setenv("VELLUMOR_USE_STORY_PIPELINE", "off", 1);
    AutopilotControlTruthTest::SetUpTestSuite();
    ::unsetenv("VELLUMOR_USE_STORY_PIPELINE");
  }
};

TEST_F(AutopilotBeatWriterLimitTest, TheProtectionLimitStopsTheBeatWriterAndSaysWhy) {
  expect_the_limit_holds("capped-beats");
  EXPECT_EQ(log_text().find("[capped-beats] StoryPipeline 写作模式"), std::string::npos);
}
