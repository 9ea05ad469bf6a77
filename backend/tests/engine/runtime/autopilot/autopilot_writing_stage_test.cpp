// The story-pipeline writing stage over a real SQLite file with fake
// pipeline results: the outcomes of one run and the progress trail its sink
// keeps in the live record.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "domain/novel/novel.h"
#include "domain/structure/story_node.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_context.h"
#include "engine/pipeline/step_result.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/stage_failure.h"
#include "engine/runtime/autopilot/writing_stage.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;
using domain::NodeType;
using domain::NovelStage;

// Gives the stage a real database, a story tree and a live record, while each test passes the
// pipeline in as a callable that returns a ready result. What is checked is therefore how the
// stage turns a result into changes of the book, the record and the pending aftermath.
class AutopilotWritingStageTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1", "running");
    nodes = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    DaemonDependencies deps;
    deps.story_node_repo = nodes;
    DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = dict;
    // Applies single statements at once, in place of the queue's writer, and refuses every other
    // command type.
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      if (type != "execute_sql") return false;
      auto& connection = db_->get_connection();
      connection.execute(payload["sql"].get<std::string>(), payload["params"]);
      connection.commit();
      return true;
    };
    host = std::make_unique<DaemonHost>(deps, io);
  }

  // The counters start at values other than zero so that a reset, an increment and an untouched
  // field can be told apart: 2 becomes 0, 3 or stays 2.
  domain::Novel book() {
    domain::Novel made(domain::NovelId("n1"), "书", "作者", 10);
    made.autopilot_status = domain::AutopilotStatus::kRunning;
    made.current_stage = NovelStage::kWriting;
    made.last_chapter_tension = 40;
    made.current_auto_chapters = 2;
    made.current_chapter_in_act = 2;
    made.current_beat_index = 3;
    return made;
  }
  // Lays out one act with one chapter. The tree node c1 and the chapter row r1 have different ids;
  // what they share is the book and the number 1.
  void act_with_chapter(bool written) {
    nodes->save(domain::StoryNode("a1", "n1", NodeType::kAct, 1, "第一幕", 1));
    domain::StoryNode chapter("c1", "n1", NodeType::kChapter, 1, "第一章", 1);
    chapter.parent_id = "a1";
    nodes->save(chapter);
    // Unwritten: the empty draft act planning lays out (a draft with the
    // author's text would count as written).
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status) VALUES ('r1', 'n1', "
        "1, '', "
        "?, ?)",
        nlohmann::json::array({written ? "正文" : "", written ? "completed" : "draft"}));
    connection.commit();
  }
  Json record() { return host->shared_record("n1"); }
  // Needed before act_with_chapter runs again in the same test, since it inserts fixed ids. The
  // live record is not cleared.
  void reset() {
    auto& connection = db_->get_connection();
    connection.execute("DELETE FROM chapters", nlohmann::json::array());
    connection.execute("DELETE FROM story_nodes", nlohmann::json::array());
    connection.commit();
  }

  std::shared_ptr<runtime::LocalSharedDict> dict = std::make_shared<runtime::LocalSharedDict>();
  std::shared_ptr<persistence::SqliteStoryNodeRepository> nodes;
  std::unique_ptr<DaemonHost> host;
};

// Leaves the success flag at its default; only failure() sets it.
pipeline::PipelineResult success(int tension) {
  pipeline::PipelineResult result;
  result.chapter_number = 3;
  result.content = "第三章的正文。";
  result.word_count = 7;
  result.tension = tension;
  // The sync flag is expected to come back in the aftermath entry.
  result.audit_snapshot = Json{{"narrative_sync_ok", true}, {"similarity_score", 0.9}};
  return result;
}

pipeline::PipelineResult failure(std::string error) {
  pipeline::PipelineResult result;
  result.success = false;
  result.error = std::move(error);
  return result;
}

TEST_F(AutopilotWritingStageTest, ASuccessfulRunMovesToAuditWithItsAftermathEntry) {
  struct Case {
    int tension;
    int novel_tension;
  };
  // A tension of 0 does not replace the book's last known value, so 40 stays, while 72 does
  // replace it. The live record shows the reported value in both cases, even the 0.
  for (const Case c : {Case{0, 40}, Case{72, 72}}) {
    SCOPED_TRACE(c.tension);
    domain::Novel novel = book();
    // Proves that the pipeline was called. It is only compared with null after the run, because
    // the context need not outlive the call.
    pipeline::PipelineContext* seen = nullptr;
    run_story_pipeline_writing(*host, novel, [&](pipeline::PipelineContext& context) {
      seen = &context;
      // book() sets neither the word count nor the era, so these are the values the stage fills in
      // by itself.
      EXPECT_EQ(context.target_word_count, 2500);
      EXPECT_EQ(context.era, "ancient");
      EXPECT_TRUE(context.writing_progress_sink);
      return success(c.tension);
    });
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(novel.current_stage, NovelStage::kAuditing);
    EXPECT_EQ(novel.current_auto_chapters, 3);
    EXPECT_EQ(novel.current_chapter_in_act, 3);
    EXPECT_EQ(novel.current_beat_index, 0);
    EXPECT_EQ(novel.last_chapter_tension, c.novel_tension);
    const Json live = record();
    EXPECT_EQ(live["writing_substep"], "pipeline_done");
    EXPECT_EQ(live["writing_substep_label"], "审计准备");
    EXPECT_EQ(live["current_chapter_number"], 3);
    EXPECT_EQ(live["last_chapter_tension"], c.tension);
    const auto& pending = host->pending_story_pipeline_aftermath();
    // The key is the book's id with the chapter number the pipeline reported, 3.
    const auto entry = pending.find({"n1", 3});
    ASSERT_NE(entry, pending.end());
    // The hash is taken over the text the pipeline returned, which ties the entry to exactly that
    // version of the chapter.
    EXPECT_EQ(entry->second["content_sha256"], ids::sha256_hex("第三章的正文。"));
    EXPECT_EQ(entry->second["source"], "story_pipeline");
    EXPECT_EQ(entry->second["reused"], false);
    EXPECT_EQ(entry->second["narrative_sync_ok"], true);
    // Both cases use the key {n1, 3}; a leftover entry would let the second case pass without
    // storing its own.
    host->pending_story_pipeline_aftermath().clear();
  }
}

// These results report success as false, yet their error text names an outcome rather than a
// fault, so the stage moves the book on and throws nothing.
TEST_F(AutopilotWritingStageTest, OutcomesOtherThanAWrittenChapter) {
  struct Case {
    const char* name;
    bool act_written;
    std::string error;
    NovelStage stage;
    int act;
    int errors;
  };
  // The last two rows differ only in whether the act's chapter is written. If it is, the act
  // number goes from 0 to 1; if not, the same act is planned again.
  const std::vector<Case> cases = {
      {"prose waits for review", false, "awaiting_ai_review", NovelStage::kPausedForReview, 0, 0},
      {"no chapter left, act done", true, "所有章节已写完，无需继续", NovelStage::kActPlanning, 1,
       0},
      {"no chapter left, act not done", false, "所有章节已写完，无需继续", NovelStage::kActPlanning,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    act_with_chapter(c.act_written);
    domain::Novel novel = book();
    run_story_pipeline_writing(*host, novel,
                               [&](pipeline::PipelineContext&) { return failure(c.error); });
    EXPECT_EQ(novel.current_stage, c.stage);
    EXPECT_EQ(novel.current_act, c.act);
    EXPECT_EQ(novel.consecutive_error_count, c.errors);
    // No chapter was finished, so the count of automatic chapters stays at 2.
    EXPECT_EQ(novel.current_auto_chapters, 2);
    if (c.stage == NovelStage::kActPlanning) {
      // The position within the act starts again from 0, because planning comes next and the old
      // position no longer applies.
      EXPECT_EQ(novel.current_chapter_in_act, 0);
      EXPECT_EQ(record()["writing_substep_label"], "幕级规划");
    }
  }
}

// Fault: the stage raised the count itself but never suspended the book, so
// a failing model was paid once per pass, forever. The failure now goes to
// the router, the one place that counts and suspends.
TEST_F(AutopilotWritingStageTest,
       AFailedRunIsHandedToTheRouterWithItsErrorAndTheStageStaysWriting) {
  struct Case {
    const char* error;
    const char* thrown;
  };
  // An empty error is replaced by a general sentence, so the author is not shown a blank reason.
  const Case cases[] = {{"整章正文生成失败: HTTP 503: busy", "整章正文生成失败: HTTP 503: busy"},
                        {"", "整章正文撰写失败，原因未知"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown);
    domain::Novel novel = book();
    // Caught by hand rather than with EXPECT_THROW because the message is checked too. A different
    // exception type would escape the handler and fail the test.
    try {
      run_story_pipeline_writing(*host, novel,
                                 [&](pipeline::PipelineContext&) { return failure(c.error); });
      ADD_FAILURE() << "a failed run must not end like a pass";
    } catch (const StageFailure& error) {
      EXPECT_EQ(std::string(error.what()), c.thrown);
    }
    EXPECT_EQ(novel.consecutive_error_count, 0) << "counted by the router, not here";
    EXPECT_EQ(novel.current_stage, NovelStage::kWriting);
  }
}

// Fault: a run cut by the author's stop counted as a failure of the book and
// could still move its stage (to review, or to the next act's planning).
TEST_F(AutopilotWritingStageTest, ARunTheAuthorStoppedMovesNothingAndCountsNoFailure) {
  // Covers the stop marker, a cancelled call and the two outcomes that move the stage in a running
  // book, since a stop must take precedence over all of them.
  for (const std::string& error :
       {std::string(pipeline::kPipelineStoppedError), std::string("整章正文生成失败: cancelled"),
        std::string("awaiting_ai_review"), std::string("所有章节已写完，无需继续")}) {
    SCOPED_TRACE(error);
    reset();
    // With the act written, the last error would otherwise advance the act to 1, which makes the
    // check for 0 below meaningful.
    act_with_chapter(true);
    auto& connection = db_->get_connection();
    // Only the stored status changes; book() still returns a running novel, so the stage has to
    // learn of the stop from the database and copy it to the novel.
    connection.execute("UPDATE novels SET autopilot_status = 'stopped' WHERE id = 'n1'",
                       nlohmann::json::array());
    connection.commit();
    domain::Novel novel = book();
    bool seen_stopped = false;
    run_story_pipeline_writing(*host, novel, [&](pipeline::PipelineContext& context) {
      // Asked from inside the pipeline call, as a real step would do; an unset callback counts as
      // not stopped.
      seen_stopped = context.stop_requested && context.stop_requested();
      return failure(error);
    });
    EXPECT_TRUE(seen_stopped) << "the pipeline asks the stored status before its calls and writes";
    EXPECT_EQ(novel.autopilot_status, domain::AutopilotStatus::kStopped);
    EXPECT_EQ(novel.current_stage, NovelStage::kWriting);
    EXPECT_EQ(novel.current_act, 0);
    EXPECT_EQ(novel.consecutive_error_count, 0);
    EXPECT_EQ(novel.current_chapter_in_act, 2);
  }
}

// The two wave fields go together: an index and an id made from it, such as 2 and w2.
Json wave(int index) {
  return Json{{"story_pipeline_wave_index", index},
              {"story_pipeline_wave_id", "w" + std::to_string(index)}};
}

TEST(AutopilotWritingProgressTest, TheTrailRestartsPerChapterKeepsThirtyTwoAndTheWaveEntryTime) {
  Json live = Json::object();
  // The fold returns just the fields that change, so they are merged into the live record before
  // the next report, which builds on them. The substep doubles as its label here.
  auto report = [&](const std::string& substep, int index, double now) {
    Json fields = fold_writing_progress(live, substep, substep, wave(index), now);
    live.update(fields);
  };
  // Two events left from an earlier chapter; chapter_found must drop them, leaving its own as the
  // only one.
  live["story_pipeline_events"] = Json::array({Json{{"t", 1}}, Json{{"t", 2}}});
  report("chapter_found", 1, 100.0);
  ASSERT_EQ(live["story_pipeline_events"].size(), 1u);
  EXPECT_EQ(live["story_pipeline_events"][0]["substep"], "chapter_found");
  EXPECT_EQ(live["story_pipeline_wave_entered_at"], 100.0);

  report("plan", 2, 110.0);
  report("plan_detail", 2, 115.0);
  EXPECT_EQ(live["story_pipeline_wave_entered_at"], 110.0) << "a wave keeps its first entry time";
  EXPECT_EQ(live["writing_substep"], "plan_detail");

  // Together with the three events before, these make 33. chapter_found falls out, plan becomes
  // the first, and the last carries 200 + 29 = 229.
  for (int i = 0; i < 30; ++i) report("llm_calling", 4, 200.0 + i);
  ASSERT_EQ(live["story_pipeline_events"].size(), 32u) << "the 33rd event drops the oldest";
  EXPECT_EQ(live["story_pipeline_events"][0]["substep"], "plan");
  EXPECT_EQ(live["story_pipeline_events"][31]["t"], 229.0);

  // A report without a wave only names the substep.
  const Json plain =
      fold_writing_progress(live, "saving", "保存", Json{{"accumulated_words", 10}}, 300.0);
  // The trail is absent from the returned fields rather than empty, so merging them leaves the
  // existing events alone.
  EXPECT_FALSE(plain.contains("story_pipeline_events"));
  EXPECT_EQ(plain["accumulated_words"], 10);
}

}  // namespace
}  // namespace vellumor::engine::autopilot
