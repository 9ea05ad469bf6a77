// What a chapter save leaves behind on the real program: the after-chapter
// digest builds the chapter's evolution snapshot and governance report, a
// second save supersedes the first snapshot, the gate reads the state the
// saved text left, and a critical evaluation stops a running autopilot where
// the author sees it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../model_http_fixture.h"

namespace {

using nlohmann::ordered_json;

class ChapterSaveStoryStateTest : public ModelHttpTest {
 protected:
  // The digest runs in the background once the save has rested; this polls
  // until `ready` holds of the answer, with a generous bound for a loaded
  // machine. Returns the last answer.
  static Answer await_answer(const std::string& path,
                             const std::function<bool(const ordered_json&)>& ready) {
    Answer answer;
    for (int attempt = 0; attempt < 600; ++attempt) {
      answer = call("GET", path);
      if (answer.status == 200 && ready(answer.body)) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << path << " never got ready: " << answer.body.dump().substr(0, 400);
    return answer;
  }
  static void add_chapter(const std::string& novel_id, int number) {
    const auto created = call("POST", "/api/v1/novels/" + novel_id + "/chapters",
                              ordered_json{{"chapter_id", novel_id + "-c" + std::to_string(number)},
                                           {"number", number},
                                           {"title", "第" + std::to_string(number) + "章"},
                                           {"content", "初稿。"}});
    ASSERT_EQ(created.status, 201) << created.body.dump();
  }
  static void save_text(const std::string& novel_id, int number, const std::string& content) {
    const auto saved =
        call("PUT", "/api/v1/novels/" + novel_id + "/chapters/" + std::to_string(number),
             ordered_json{{"content", content}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
  }
  static std::string log_text() {
    std::ifstream file(backend_->log_file());
    std::stringstream text;
    text << file.rdbuf();
    return text.str() + backend_->stderr_text();
  }
};

TEST_F(ChapterSaveStoryStateTest, ASaveLeavesASnapshotAndAReportAndTheGateReadsIt) {
  create_novel("saved-evo", ordered_json{{"premise", "守塔人等一艘船。"}, {"target_chapters", 40}});
  add_chapter("saved-evo", 1);
  const std::string snapshots = "/api/v1/novels/saved-evo/evolution/snapshots";

  save_text("saved-evo", 1, "雾夜里，守塔人回到灯塔里。他拔剑冲向门口，正要推开那扇门？");
  const auto first = await_answer(snapshots, [](const ordered_json& body) {
    return !body["snapshots"].empty() &&
           body["snapshots"][0]["ending_state"]["scene"]["location"] == "灯塔里";
  });
  const std::string first_id = first.body["snapshots"][0]["snapshot_id"];
  EXPECT_EQ(first.body["snapshots"][0]["status"], "active");
  EXPECT_EQ(first.body["snapshots"][0]["branch_id"], "main");
  EXPECT_EQ(first.body["snapshots"][0]["chapter_number"], 1);
  const auto report =
      await_answer("/api/v1/novels/saved-evo/governance/state",
                   [](const ordered_json& body) { return body["latest_report"].is_object(); });
  EXPECT_EQ(report.body["latest_report"]["chapter_number"], 1);

  save_text("saved-evo", 1, "雾夜里，守塔人来到码头外面。他正要开口，船却停下了？");
  const auto again = await_answer(snapshots, [](const ordered_json& body) {
    return body["snapshots"][0]["ending_state"]["scene"]["location"] == "码头外面";
  });
  EXPECT_EQ(again.body["snapshots"][0]["status"], "active");
  EXPECT_EQ(again.body["counts"]["active"], 1);
  // The first save's snapshot is superseded and, uncorrected, dropped: the
  // chapter keeps its newest state (read until the answer shows it, as a
  // busy writer may hold a read back).
  await_answer(snapshots, [&first_id](const ordered_json& body) {
    for (const auto& snapshot : body["snapshots"]) {
      if (snapshot["snapshot_id"] == first_id) return false;
    }
    return body["snapshots"].size() == 1;
  });
  EXPECT_EQ(call("GET", snapshots + "/1").body["ending_state"]["scene"]["location"], "码头外面");

  // The gate before chapter 2 holds the action the saved text left open, as
  // "info" under a declared cut, and carries the governance budget either way.
  const auto blocked =
      call("POST", "/api/v1/novels/saved-evo/evolution/gate",
           ordered_json{{"chapter_number", 2}, {"outline_content", "少年去集市。"}});
  ASSERT_EQ(blocked.status, 200) << blocked.body.dump();
  EXPECT_FALSE(blocked.body["is_pass"]);
  EXPECT_EQ(blocked.body["violations"][0]["type"], "UNRESOLVED_ACTION");
  EXPECT_EQ(blocked.body["violations"][0]["level"], "blocking");
  EXPECT_EQ(blocked.body["governance_budget"]["chapter_number"], 2);
  const auto cut =
      call("POST", "/api/v1/novels/saved-evo/evolution/gate",
           ordered_json{{"chapter_number", 2}, {"outline_content", "[HardCut] 少年去集市。"}});
  EXPECT_TRUE(cut.body["is_pass"]);
  EXPECT_EQ(cut.body["violations"][0]["level"], "info");
  EXPECT_TRUE(cut.body["governance_budget"].is_object());

  // Every service of story evolution and governance was there for the work.
  const std::string log = log_text();
  EXPECT_EQ(log.find("叙事治理服务不可用"), std::string::npos);
  for (const char* provider : {"get_evolution_snapshot_service", "get_evolution_gate_service",
                               "get_evolution_override_service", "get_evolution_action_extractor",
                               "get_narrative_governance_service", "get_context_presenter"}) {
    EXPECT_EQ(log.find(std::string(provider) + " 不可用"), std::string::npos) << provider;
  }
}

TEST_F(ChapterSaveStoryStateTest, ACriticalEvaluationStopsTheRunningAutopilotVisibly) {
  create_novel("paused-evo", ordered_json{{"target_chapters", 40}});
  ASSERT_EQ(
      call("POST", "/api/v1/autopilot/paused-evo/start", ordered_json{{"target_chapters", 40}})
          .status,
      200);
  ASSERT_EQ(call("GET", "/api/v1/autopilot/paused-evo/status").body["autopilot_status"], "running");
  ASSERT_EQ(
      call("POST", "/api/v1/novels/paused-evo/governance/contract",
           ordered_json{{"title_promise", ""}, {"core_question", ""}, {"theme_anchors", {"孤独"}}})
          .status,
      200);
  add_chapter("paused-evo", 1);
  // Chapter 1 misses every anchor and pays off the mystery at once.
  save_text("paused-evo", 1, "众人围坐。最终真相大白，一切尘埃落定。");

  const auto state =
      await_answer("/api/v1/novels/paused-evo/governance/state",
                   [](const ordered_json& body) { return body["latest_report"].is_object(); });
  EXPECT_EQ(state.body["latest_report"]["severity"], "critical");
  EXPECT_TRUE(state.body["latest_report"]["should_pause_autopilot"]);
  const auto status =
      await_answer("/api/v1/autopilot/paused-evo/status",
                   [](const ordered_json& body) { return body["autopilot_status"] == "stopped"; });
  EXPECT_EQ(status.body["current_stage"], "paused_for_review");
  const auto row = db().fetch_one(
      "SELECT autopilot_status, current_stage, audit_progress FROM novels WHERE id = 'paused-evo'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("autopilot_status"), "stopped");
  EXPECT_EQ(row->at("current_stage"), "paused_for_review");
  EXPECT_EQ(row->at("audit_progress"), "叙事治理发现严重结构风险，已暂停自动驾驶。");
}

}  // namespace
