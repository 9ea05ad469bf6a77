// The macro-planning step of the daemon when the stored row lags behind the
// worker's own last stage change: the live record already says the plan was
// applied, so the step must not ask the model for a second plan. Without a
// planning service installed, a step that does ask fails with the service's
// absence, which the rows use to see that it asked.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/planning_stages.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;
using domain::NovelStage;

class AutopilotMacroPlanningTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("m1", "running");
    DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
    io.push_command = [](std::string_view, const nlohmann::json&) { return true; };
    host = std::make_unique<DaemonHost>(DaemonDependencies{}, io);
  }
  domain::Novel book(bool auto_approve) {
    domain::Novel made(domain::NovelId("m1"), "书", "作者", 30);
    made.autopilot_status = domain::AutopilotStatus::kRunning;
    made.current_stage = NovelStage::kMacroPlanning;
    made.auto_approve_mode = auto_approve;
    return made;
  }

  std::unique_ptr<DaemonHost> host;
};

TEST_F(AutopilotMacroPlanningTest, AStaleStoredStageDoesNotAskForASecondPlan) {
  struct Case {
    const char* name;
    bool auto_approve;
    Json record;
    bool asks_again;
    NovelStage stage;  // the book's stage after the step, when it did not ask
  };
  const std::vector<Case> cases = {
      {"applied, waiting for the author's check", false,
       Json{{"macro_structure_ready", true}, {"current_stage", "paused_for_review"}}, false,
       NovelStage::kPausedForReview},
      {"applied in auto-approve mode", true,
       Json{{"macro_structure_ready", true}, {"current_stage", "act_planning"}}, false,
       NovelStage::kActPlanning},
      {"sent back to macro planning", false,
       Json{{"macro_structure_ready", true}, {"current_stage", "macro_planning"}}, true,
       NovelStage::kMacroPlanning},
      {"a plan still being made", false,
       Json{{"macro_structure_ready", false}, {"current_stage", "paused_for_review"}}, true,
       NovelStage::kMacroPlanning},
      {"a fresh book", false, Json::object(), true, NovelStage::kMacroPlanning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->update_shared_state("m1",
                              Json{{"macro_structure_ready", nullptr}, {"current_stage", nullptr}});
    host->update_shared_state("m1", c.record);
    domain::Novel novel = book(c.auto_approve);
    if (c.asks_again) {
      EXPECT_THROW(run_macro_planning(*host, novel), std::runtime_error);
    } else {
      EXPECT_NO_THROW(run_macro_planning(*host, novel));
      EXPECT_EQ(novel.current_stage, c.stage);
      EXPECT_EQ(host->shared_record("m1")["macro_structure_ready"], true);
    }
  }
}

}  // namespace
}  // namespace vellumor::engine::autopilot
