// One audit pass over a real SQLite file and what it hands the after-chapter
// pipeline: the chapter's text together with the micro beats the writer left
// for that chapter, taken out of the host's map once. The two AI invocations
// are already answered (their payloads parked in the live record), as after
// a review in the panel.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/ai/invocation/fake_variable_hub.h"
#include "common/ids/ids.h"
#include "domain/novel/novel.h"
#include "engine/pipeline/pipeline_ports.h"
#include "engine/runtime/autopilot/audit_stage.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kChapterText = "林舟推开门，雨声停了。";

// Records what each run was handed; answers a passing run with a tension.
class RecordingAftermath final : public pipeline::AftermathPipeline {
 public:
  struct Run {
    int chapter = 0;
    std::string content;
    Json micro_beats;  // null when none was handed
  };
  std::vector<Run> runs;
  Json run_after_chapter_saved(const std::string&, int chapter_number, const std::string& content,
                               const Json* micro_beats) override {
    runs.push_back(Run{chapter_number, content, micro_beats ? *micro_beats : Json(nullptr)});
    return Json{{"drift_alert", false}, {"similarity_score", nullptr}, {"narrative_sync_ok", true},
                {"tension_composite", 64}};
  }
};

class AutopilotAuditAftermathTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    application::invocation::install_variable_hub_port(&hub_);
    auto& connection = db_->get_connection();
    connection.execute("INSERT INTO novels (id, title, autopilot_status, current_stage, target_chapters) VALUES "
                       "('a1', '书', 'running', 'auditing', 5)",
                       nlohmann::json::array());
    connection.execute("INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES ('c1', 'a1', 1, "
                       "'', ?, 'completed')",
                       nlohmann::json::array({kChapterText}));
    connection.commit();
    DaemonDependencies deps;
    deps.aftermath_pipeline = aftermath;
    DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      if (type != "execute_sql") return true;  // the test's writer applies only statements
      auto& writer = db_->get_connection();
      writer.execute(payload["sql"].get<std::string>(), payload["params"]);
      writer.commit();
      return true;
    };
    host = std::make_unique<DaemonHost>(deps, io);
  }
  void TearDown() override {
    application::invocation::install_variable_hub_port(nullptr);
    DatabaseTest::TearDown();
  }

  // Both invocations of the audit answered for chapter 1.
  void park_reviewed_answers() {
    host->update_shared_state("a1", Json{{"autopilot_pending_audit_chapter_number", 1},
                                         {"autopilot_pending_audit_report", Json{{"risk_flags", Json::array()}}},
                                         {"autopilot_pending_aftermath_chapter_number", 1},
                                         {"autopilot_pending_aftermath_payload", Json{{"摘要", "雨停。"}}}});
  }
  domain::Novel novel() {
    domain::Novel made(domain::NovelId("a1"), "书", "作者", 5);
    made.autopilot_status = domain::AutopilotStatus::kRunning;
    made.current_stage = domain::NovelStage::kAuditing;
    made.auto_approve_mode = true;
    return made;
  }

  FakeVariableHub hub_;
  std::shared_ptr<RecordingAftermath> aftermath = std::make_shared<RecordingAftermath>();
  std::unique_ptr<DaemonHost> host;
};

TEST_F(AutopilotAuditAftermathTest, ThePipelineGetsTheChaptersOwnMicroBeatsOnce) {
  const Json beats = Json::array({Json{{"description", "推门"}, {"target_words", 800}, {"focus", "动作"},
                                       {"location_id", "loc-1"}},
                                  Json{{"description", "雨停"}, {"target_words", 600}, {"focus", "氛围"},
                                       {"location_id", nullptr}}});
  const Json story_pipeline_result{{"drift_alert", false},
                                   {"narrative_sync_ok", true},
                                   {"tension_composite", 70},
                                   {"content_sha256", ids::sha256_hex(kChapterText)},
                                   {"source", "story_pipeline"},
                                   {"reused", false}};
  struct Case {
    const char* name;
    std::vector<std::pair<int, Json>> pending_beats;  // chapter → beat list left by the writer
    std::optional<Json> story_pipeline_aftermath;     // the writer's own result for chapter 1
    std::size_t runs;
    Json handed;                  // the beats of the one run
    std::vector<int> left_for;    // chapters whose beats stay pending
  };
  const std::vector<Case> cases = {
      {"the chapter's beats go with it", {{1, beats}}, std::nullopt, 1, beats, {}},
      {"no beats were left", {}, std::nullopt, 1, nullptr, {}},
      {"another chapter's beats stay", {{2, beats}}, std::nullopt, 1, nullptr, {2}},
      {"a reused result needs no run but takes the beats out", {{1, beats}}, story_pipeline_result, 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aftermath->runs.clear();
    host->pending_chapter_micro_beats().clear();
    host->pending_story_pipeline_aftermath().clear();
    for (const auto& [chapter, list] : c.pending_beats) host->pending_chapter_micro_beats()[{"a1", chapter}] = list;
    if (c.story_pipeline_aftermath) host->pending_story_pipeline_aftermath()[{"a1", 1}] = *c.story_pipeline_aftermath;
    park_reviewed_answers();
    domain::Novel book = novel();
    run_chapter_audit(*host, book);

    EXPECT_EQ(book.last_audit_chapter_number, 1);
    ASSERT_EQ(aftermath->runs.size(), c.runs);
    if (c.runs == 1) {
      EXPECT_EQ(aftermath->runs[0].chapter, 1);
      EXPECT_EQ(aftermath->runs[0].content, kChapterText);
      EXPECT_EQ(aftermath->runs[0].micro_beats, c.handed);
    }
    std::vector<int> left;
    for (const auto& [key, value] : host->pending_chapter_micro_beats()) left.push_back(key.second);
    EXPECT_EQ(left, c.left_for);
    EXPECT_TRUE(host->pending_story_pipeline_aftermath().empty());
  }
}

}  // namespace
}  // namespace vellumor::engine::autopilot
