// The autopilot's continuations as the commit runs them, over the process
// database in a private folder and the process's live records.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/ai/invocation/autopilot/accepted_content.h"
#include "application/ai/invocation/autopilot/autopilot_continuations.h"
#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/autopilot/chapter_materializers.h"
#include "application/ai/invocation/continuation_registry.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/runtime/shared_state/autopilot_session_publisher.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::application::invocation {
namespace {

using Json = nlohmann::json;
using domain::InvocationPolicy;

// Handlers are called through the registry without a commit service around them. Their effects are
// read back in two places that must agree: the stored novel and chapter rows through value(), and
// the live record through record().
class AutopilotContinuationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first use of the database, which takes its path from this folder.
    env_.set("VELLUMOR_PROD_DATA_DIR", (dir_.path() / "data").string());
    // The data folder is remembered once it has been worked out, so the new variable takes effect
    // only after this reset.
    paths::reset_data_dir_for_test();
    // The process handle keeps the first path it opened; ctest runs each
    // test in a process of its own.
    if (!std::filesystem::equivalent(
            std::filesystem::path(persistence::get_database().db_path()).parent_path(),
            dir_.path() / "data")) {
      // A skip ends SetUp here, but TearDown still runs; consumer_running_ tells it that there is
      // no consumer to stop.
      GTEST_SKIP() << "the process database belongs to an earlier test; run this test alone";
    }
    // The single writer of the process: the continuations submit their
    // writes and wait for it, as in the HTTP process.
    auto& queue = persistence::get_persistence_queue();
    queue.initialize();
    // Registered before the consumer starts, so that no queued write can be taken up without its
    // handler.
    persistence::register_persistence_handlers(queue, persistence::get_database());
    queue.start_consumer();
    consumer_running_ = true;
    register_autopilot_continuations(registry_);
    // Later checks count from these values: the book is paused for review, with 4 automatic
    // chapters and chapter 1 in the act. One accepted whole chapter turns 4|1 into 5|2.
    exec(
        "INSERT OR REPLACE INTO novels (id, title, autopilot_status, current_stage, "
        "current_beat_index, "
        "current_auto_chapters, current_chapter_in_act) VALUES ('n1', '书', 'running', "
        "'paused_for_review', 0, 4, 1)");
  }
  void TearDown() override {
    if (consumer_running_) persistence::get_persistence_queue().stop_consumer();
    // Forgets the temporary folder, so the next lookup reads the environment again.
    paths::reset_data_dir_for_test();
  }

  // For preparing rows from the test's own thread instead of through the queue. The commit follows
  // at once, because an open write transaction in SQLite would hold up the queue's writer.
  void exec(const std::string& sql, const Json& params = Json::array()) {
    persistence::SqliteWritesBypass direct;
    persistence::get_database().execute(sql, params);
    persistence::get_database().commit();
  }
  // The query must name its single column v. Text comes back without quotes and a number as its
  // digits, so 4 gives "4"; no row at all gives "missing".
  std::string value(const std::string& sql) {
    auto row = persistence::get_database().fetch_one(sql);
    if (!row) return "missing";
    const Json& v = (*row)["v"];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  // Runs the handler of `key` as a commit would.
  domain::JsonMap run(const std::string& key, const std::string& operation, InvocationPolicy policy,
                      const Json& context, const std::string& accepted) {
    domain::InvocationSession session;
    // The same id that the stop test writes into the live record as the waiting session.
    session.id = "s1";
    session.operation = operation;
    session.policy = policy;
    session.context = context;
    // The key selects the handler, but the operation matters as well: one prose handler appends a
    // beat for autopilot.prose.from_script and stores a whole chapter for autopilot.chapter.prose.
    session.continuation = domain::ContinuationRef{key, Json::object()};
    domain::AdoptionDecision decision;
    decision.accepted_content = accepted;
    return registry_.execute({session, decision});
  }
  // Returns the message of the exception, or an empty string when the handler accepts the content,
  // so a case that expects a code fails if nothing is thrown. It runs as a paused autopilot
  // session, the kind whose results would be parked.
  std::string failure(const std::string& key, const std::string& operation, const Json& context,
                      const std::string& accepted) {
    try {
      run(key, operation, InvocationPolicy::kAutopilotPause, context, accepted);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  runtime::Json record() { return runtime::read_autopilot_shared_state("n1"); }

  // Declared first and so destroyed last, after the members that may still depend on the folder.
  TempDir dir_;
  ScopedEnv env_;
  ContinuationRegistry registry_;
  bool consumer_running_ = false;
};

// The counts in these contexts are what the plans are measured against: an act plan must bring 3
// chapters, and target_chapters is copied into the live record.
const Json kMacroContext{{"novel_id", "n1"}, {"target_chapters", 3}};
const Json kActContext{{"novel_id", "n1"}, {"act_id", "act-1"}, {"chapter_count", 3}};
const Json kChapterContext{{"novel_id", "n1"}, {"chapter_number", 2}, {"beat_index", 0}};

// A complete plan with chapters numbered from 1. act_plan(3) fits kActContext, while act_plan(2)
// is refused with "expected 3 chapters, got 2".
std::string act_plan(int chapters) {
  Json list = Json::array();
  for (int n = 1; n <= chapters; ++n) {
    list.push_back({{"number", n},
                    {"title", "章"},
                    {"main_event", "事"},
                    {"handoff_from_previous", "承"},
                    {"handoff_to_next", "启"}});
  }
  return Json{{"chapters", list}}.dump();
}

TEST_F(AutopilotContinuationsTest, BadAcceptedContentIsRefusedWithItsCodeAndNothingIsParked) {
  struct Case {
    const char* key;
    const char* operation;
    Json context;
    std::string accepted;
    std::string error;
  };
  // Two kinds of refusal recur for the plans and the partition: blank text is reported as lacking
  // parts, chapters or atoms, while text that is no JSON object gets the json_object code. A bare
  // list of chapters falls under the second kind, even though its items look like chapters.
  const std::vector<Case> cases = {
      {"autopilot_macro_plan", "autopilot.macro.plan", kMacroContext, "一段没有结构的文字",
       "autopilot_macro_plan_requires_json_object"},
      {"autopilot_macro_plan", "autopilot.macro.plan", kMacroContext, "  ",
       "autopilot_macro_plan_requires_non_empty_parts"},
      {"autopilot_act_plan", "autopilot.act.plan", kActContext, act_plan(2),
       "autopilot_act_plan_incomplete_or_truncated: expected 3 chapters, got 2"},
      {"autopilot_act_plan", "autopilot.act.plan", kActContext, "",
       "autopilot_act_plan_requires_non_empty_chapters"},
      {"autopilot_act_plan", "autopilot.act.plan", kActContext, "[1]",
       "autopilot_act_plan_requires_json_object"},
      {"autopilot_act_plan", "autopilot.act.plan", kActContext,
       R"([{"title": "第一章"}, {"title": "第二章"}])", "autopilot_act_plan_requires_json_object"},
      {"autopilot_act_plan", "autopilot.act.plan", kActContext, R"({"result": {"plan": "三章"}})",
       "autopilot_act_plan_requires_non_empty_chapters"},
      {"autopilot_outline_partition", "autopilot.outline.partition", kChapterContext,
       R"({"mode":"x"})", "autopilot_outline_partition_requires_non_empty_atoms"},
      {"autopilot_outline_partition", "autopilot.outline.partition", kChapterContext, "",
       "autopilot_outline_partition_requires_non_empty_atoms"},
      {"autopilot_outline_partition", "autopilot.outline.partition", kChapterContext, "不是 JSON",
       "autopilot_outline_partition_requires_json_object"},
      {"autopilot_audit", "autopilot.chapter.audit", kChapterContext, "[]",
       "autopilot_audit_requires_json_object"},
      {"autopilot_after_chapter_extract", "autopilot.chapter.aftermath", kChapterContext,
       "只有一句话", "autopilot_aftermath_requires_json_object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.key, c.operation, c.context, c.accepted), c.error)
        << c.key << " / " << c.accepted;
  }
  // Checked once after all the cases, since a single accepted one would have left something in the
  // record or moved the stage.
  EXPECT_TRUE(record().empty()) << record().dump();
  EXPECT_EQ(value("SELECT current_stage AS v FROM novels WHERE id = 'n1'"), "paused_for_review");
}

TEST_F(AutopilotContinuationsTest, BlankTextIsAnEmptyReportOrPayloadForTheAuditAndTheAftermath) {
  // For these two, blank text is an answer with nothing in it, whereas the plans and the outline
  // partition refuse it.
  const auto audit = run("autopilot_audit", "autopilot.chapter.audit", InvocationPolicy::kDirect,
                         kChapterContext, " ");
  // The dots belong to the key: the result is a flat map, not nested objects.
  EXPECT_EQ(audit["chapter.audit.report"], Json::object());
  EXPECT_EQ(audit["chapter.audit.risk_flags"], Json::array());
  const auto aftermath = run("autopilot_after_chapter_extract", "autopilot.chapter.aftermath",
                             InvocationPolicy::kDirect, kChapterContext, "");
  EXPECT_EQ(aftermath["chapter_aftermath"], Json::object());
  // An empty string, not an absent key, so readers of the summary need no special case.
  EXPECT_EQ(aftermath["chapter.summary"], "");
}

TEST_F(AutopilotContinuationsTest, APlanCommittedFromThePanelIsParkedAndTheStageResumed) {
  const std::string parts = R"([{"title":"第一部","volumes":[]}])";
  // A direct session gets the plan as the handler's return value and leaves the live record alone;
  // parking is for the paused autopilot.
  const auto direct = run("autopilot_macro_plan", "autopilot.macro.plan", InvocationPolicy::kDirect,
                          kMacroContext, parts);
  EXPECT_EQ(direct["macro_plan"]["structure"], Json::parse(parts));
  EXPECT_TRUE(record().empty()) << "a direct session touches nothing";
  // A plan a model wrapped in one extra object is read inside it.
  const auto wrapped =
      run("autopilot_macro_plan", "autopilot.macro.plan", InvocationPolicy::kDirect, kMacroContext,
          R"({"result": {"parts": )" + parts + "}}");
  // The wrapper and the key parts both disappear: the structure is the bare list, the same as
  // without them.
  EXPECT_EQ(wrapped["macro_plan"]["structure"], Json::parse(parts));

  // The list is now inside a code fence, which has to be taken off before parsing.
  run("autopilot_macro_plan", "autopilot.macro.plan", InvocationPolicy::kAutopilotPause,
      kMacroContext, "```json\n" + parts + "\n```");
  const auto parked = record();
  // A bare list of parts is parked in the full shape of a plan, with the fields it did not bring
  // filled in.
  EXPECT_EQ(
      Json(parked["autopilot_pending_macro_plan"]),
      Json::parse(
          R"({"success":true,"structure":[{"title":"第一部","volumes":[]}],"quality_metrics":{},"generation_time":0})"));
  // Comes from the session's context, not from the accepted text.
  EXPECT_EQ(parked["autopilot_pending_macro_target_chapters"], 3);
  EXPECT_EQ(parked["has_active_invocation"], false);
  EXPECT_EQ(parked["active_invocation_status"], "completed");
  // The stage goes back from paused_for_review to the one that takes up the parked plan, and the
  // stored row below has to say the same.
  EXPECT_EQ(parked["current_stage"], "macro_planning");
  EXPECT_EQ(
      value("SELECT current_stage || '|' || autopilot_status AS v FROM novels WHERE id = 'n1'"),
      "macro_planning|running");

  // The stage is macro_planning by now, so this also shows that the act plan sets its own stage
  // whatever the book was at.
  run("autopilot_act_plan", "autopilot.act.plan", InvocationPolicy::kAutopilotPause, kActContext,
      act_plan(3));
  EXPECT_EQ(record()["autopilot_pending_act_plan_id"], "act-1");
  EXPECT_EQ(record()["autopilot_pending_act_chapters"].size(), 3u);
  EXPECT_EQ(value("SELECT current_stage AS v FROM novels WHERE id = 'n1'"), "act_planning");

  // A plan under one wrapper key, or alone in a list, loses nothing: it is read through.
  for (const std::string& shaped :
       {R"({"result": )" + act_plan(3) + "}", "[" + act_plan(3) + "]"}) {
    // A list holding one whole plan is opened, unlike the list of bare chapters that the refusal
    // test expects to fail.
    const auto read = run("autopilot_act_plan", "autopilot.act.plan", InvocationPolicy::kDirect,
                          kActContext, shaped);
    EXPECT_EQ(read["chapters"].size(), 3u) << shaped;
  }
}

TEST_F(AutopilotContinuationsTest, BeatsAreAppendedOnceAndTheBeatIndexFollowsWhatWasWritten) {
  // Accepts one beat of chapter 2 at the given index, as a paused autopilot session.
  const auto beat = [&](int index, const std::string& text) {
    return run("autopilot_prose_generation", "autopilot.prose.from_script",
               InvocationPolicy::kAutopilotPause,
               Json{{"novel_id", "n1"}, {"chapter_number", 2}, {"beat_index", index}}, text);
  };
  const auto first = beat(0, "甲走进门。");
  EXPECT_EQ(first["content"], "甲走进门。");
  EXPECT_EQ(first["beat_content"], "甲走进门。");
  // No chapter 2 existed, so the first beat creates the row as a draft, with a title made from the
  // number.
  EXPECT_EQ(value("SELECT content || '|' || status || '|' || title AS v FROM chapters WHERE "
                  "novel_id = 'n1' AND number = 2"),
            "甲走进门。|draft|第2章");
  // The index names the next beat to write: beat 0 was written, so it is 1.
  EXPECT_EQ(value("SELECT current_beat_index AS v FROM novels WHERE id = 'n1'"), "1");

  beat(1, "甲走进门。");  // the same beat accepted again
  EXPECT_EQ(value("SELECT content AS v FROM chapters WHERE novel_id = 'n1' AND number = 2"),
            "甲走进门。");
  // The text already ends with this beat, so nothing was added and the index stays at 1. Counting
  // it would have given 2 and skipped a beat that was never written.
  EXPECT_EQ(value("SELECT current_beat_index AS v FROM novels WHERE id = 'n1'"), "1");

  // Unlike the repeated beat above, a blank one does move the index, from 1 to 2; the writer would
  // otherwise stay at a beat that has no text.
  beat(1, "   ");  // an empty beat changes no text but moves on
  EXPECT_EQ(value("SELECT content AS v FROM chapters WHERE novel_id = 'n1' AND number = 2"),
            "甲走进门。");
  EXPECT_EQ(value("SELECT current_beat_index AS v FROM novels WHERE id = 'n1'"), "2");

  beat(2, "乙跟上。");
  // Beats are separated by a blank line. The count takes in punctuation and line breaks: 5
  // characters, 2 line breaks and 4 characters make 11.
  EXPECT_EQ(value("SELECT content || '|' || word_count AS v FROM chapters WHERE novel_id = 'n1' "
                  "AND number = 2"),
            "甲走进门。\n\n乙跟上。|11");
  // The live record follows the stored row: beat 2 was written, so 3 comes next.
  EXPECT_EQ(record()["current_beat_index"], 3);
}

TEST_F(AutopilotContinuationsTest,
       AWholeChapterEqualToTheStoredOneRaisesNoCounterButMovesToTheAudit) {
  // The operation is autopilot.chapter.prose, so the text is taken as the complete chapter and not
  // added as a beat.
  const auto chapter = [&](const std::string& text) {
    run("autopilot_prose_generation", "autopilot.chapter.prose", InvocationPolicy::kAutopilotPause,
        kChapterContext, text);
  };
  chapter("整章正文。");
  EXPECT_EQ(value("SELECT status AS v FROM chapters WHERE novel_id = 'n1' AND number = 2"),
            "completed");
  // From the 4 and 1 of SetUp, each counter has gone up by one for the completed chapter.
  EXPECT_EQ(value("SELECT current_stage || '|' || current_auto_chapters || '|' || "
                  "current_chapter_in_act AS v FROM "
                  "novels WHERE id = 'n1'"),
            "auditing|5|2");
  // Put back by hand, so that the second run has to move the stage to the audit itself and cannot
  // pass on what the first one left.
  exec("UPDATE novels SET current_stage = 'writing' WHERE id = 'n1'");
  chapter("整章正文。");
  // Accepting the same chapter twice must not count it twice, but the book must still leave the
  // writing stage or it would write the chapter again.
  EXPECT_EQ(value("SELECT current_stage || '|' || current_auto_chapters || '|' || "
                  "current_chapter_in_act AS v FROM "
                  "novels WHERE id = 'n1'"),
            "auditing|5|2");
  EXPECT_EQ(record()["writing_substep"], "audit_pending");
}

// An accepted beat leaves the chapter the autopilot's to take up again; an
// accepted whole chapter over other text keeps that text as a version.
TEST_F(AutopilotContinuationsTest, AcceptedProseMarksItsDraftAndKeepsTheTextAWholeChapterReplaces) {
  run("autopilot_prose_generation", "autopilot.prose.from_script",
      InvocationPolicy::kAutopilotPause,
      Json{{"novel_id", "n1"}, {"chapter_number", 2}, {"beat_index", 0}}, "第一拍。");
  // The flag beside the status tells a draft the autopilot left unfinished from other drafts.
  EXPECT_EQ(value("SELECT status || '|' || autopilot_draft AS v FROM chapters WHERE novel_id = "
                  "'n1' AND number = 2"),
            "draft|1");
  exec("UPDATE novels SET current_stage = 'writing' WHERE id = 'n1'");
  run("autopilot_prose_generation", "autopilot.chapter.prose", InvocationPolicy::kAutopilotPause,
      kChapterContext, "整章正文。");
  // Completing the chapter clears the flag, so it is no longer a draft to be continued.
  EXPECT_EQ(value("SELECT status || '|' || autopilot_draft || '|' || content AS v FROM chapters "
                  "WHERE novel_id = 'n1' "
                  "AND number = 2"),
            "completed|0|整章正文。");
  // The version holds the beat that was replaced, not the new chapter, and its source names the
  // autopilot's rewrite.
  EXPECT_EQ(value("SELECT source || '|' || content AS v FROM chapter_drafts WHERE novel_id = 'n1' "
                  "AND chapter_number = 2"),
            "autopilot_rewrite|第一拍。");
}

// Fault: a model's courtesy line and sign-off around an accepted chapter or
// beat were stored in the chapter and in the prose the Variable Hub keeps.
TEST_F(AutopilotContinuationsTest, AcceptedProseLosesTheChatWrappingAroundIt) {
  const auto beat = run("autopilot_prose_generation", "autopilot.prose.from_script",
                        InvocationPolicy::kAutopilotPause,
                        Json{{"novel_id", "n1"}, {"chapter_number", 2}, {"beat_index", 0}},
                        "好的，下面是这一段正文：\n\n甲走进门。\n\n希望你喜欢！如需修改请告诉我。");
  // Checked in the handler's answer and in the stored row, because the commit passes the answer on
  // to the Hub separately.
  EXPECT_EQ(beat["content"], "甲走进门。");
  EXPECT_EQ(value("SELECT content AS v FROM chapters WHERE novel_id = 'n1' AND number = 2"),
            "甲走进门。");
  exec("UPDATE novels SET current_stage = 'writing' WHERE id = 'n1'");
  const auto whole = run("autopilot_prose_generation", "autopilot.chapter.prose",
                         InvocationPolicy::kAutopilotPause, kChapterContext,
                         "好的，下面是第2章正文：\n甲走进门。\n乙跟上。\n（本章完）");
  // The closing mark of the chapter goes as well, while the single line break between the two
  // sentences stays as the model wrote it.
  EXPECT_EQ(whole["content"], "甲走进门。\n乙跟上。");
  EXPECT_EQ(value("SELECT content AS v FROM chapters WHERE novel_id = 'n1' AND number = 2"),
            "甲走进门。\n乙跟上。");
}

TEST_F(AutopilotContinuationsTest, AFailedChapterWriteFailsTheCommitAndKeepsTheBeatIndex) {
  // Makes beat 4 the current one; a successful write would move the index to 5.
  exec("UPDATE novels SET current_beat_index = 4 WHERE id = 'n1'");
  // The trigger sits on chapter_rows, where inserts of chapters arrive, and aborts them with an
  // error text of its own. It catches inserts only, so the chapter must not exist yet.
  exec(
      "CREATE TRIGGER refuse_chapter BEFORE INSERT ON chapter_rows BEGIN SELECT RAISE(ABORT, 'disk "
      "full'); END");
  const std::string error =
      failure("autopilot_prose_generation", "autopilot.prose.from_script",
              Json{{"novel_id", "n1"}, {"chapter_number", 2}, {"beat_index", 4}}, "丙出场。");
  exec("DROP TRIGGER refuse_chapter");
  // Tests for the prefix only, as rfind from position 0 can match nowhere but at the start; what
  // follows is the error from below.
  EXPECT_EQ(error.rfind("autopilot_chapter_draft_write_failed: ", 0), 0u) << error;
  EXPECT_EQ(value("SELECT current_beat_index AS v FROM novels WHERE id = 'n1'"), "4");
  // The chapter has to be written before the beat index and the live record change. In another
  // order a failed write would leave them pointing past text that was never stored.
  EXPECT_TRUE(record().empty()) << record().dump();
}

// Fault: a session the page committed after the author pressed stop set the
// book running again, counted its chapter and woke the worker, which wrote
// the next chapter. A result committed for a book that no longer runs is kept
// for the author and wakes nothing.
TEST_F(AutopilotContinuationsTest,
       AResultCommittedAfterAStopIsKeptButNeitherRestartsNorCountsAnything) {
  std::vector<std::string> signals;
  // The route belongs to the process and keeps a reference to signals, so it is taken out again at
  // the end of this test.
  runtime::set_control_route([&](const runtime::ControlSignal& signal) {
    signals.push_back(signal.type + ":" + signal.novel_id);
    return true;
  });
  struct Case {
    const char* what;
    const char* key;
    const char* operation;
    Json context;
    std::string accepted;
    const char* parked_key;  // a key the result leaves in the live record ("" for none)
  };
  // One case for each kind of result the handlers take. The whole chapter has no parked key
  // because it goes to the chapters table.
  const std::vector<Case> cases = {
      {"macro plan", "autopilot_macro_plan", "autopilot.macro.plan", kMacroContext,
       R"([{"title":"第一部"}])", "autopilot_pending_macro_plan"},
      {"act plan", "autopilot_act_plan", "autopilot.act.plan", kActContext, act_plan(3),
       "autopilot_pending_act_chapters"},
      {"chapter plan", "autopilot_outline_partition", "autopilot.outline.partition",
       kChapterContext, R"({"atoms":["甲"]})", "autopilot_pending_chapter_plan"},
      {"audit", "autopilot_audit", "autopilot.chapter.audit", kChapterContext, "{}",
       "autopilot_pending_audit_report"},
      {"aftermath", "autopilot_after_chapter_extract", "autopilot.chapter.aftermath",
       kChapterContext, R"({"summary":"摘要"})", "autopilot_pending_aftermath_payload"},
      {"whole chapter", "autopilot_prose_generation", "autopilot.chapter.prose", kChapterContext,
       "整章正文。", ""},
  };
  // Stopped in both places, and stopped in the live record only (the stop
  // route writes it before the stored row).
  for (const bool row_stopped : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (row_stopped ? ", stored stopped" : ", live record stopped"));
      // Each turn starts without a chapter; otherwise the second round would find the same text
      // already stored and prove nothing about keeping it.
      exec("DELETE FROM chapters");
      // Only the status differs between the two rounds. The stage goes back to the paused one, so
      // any resuming would show.
      exec(std::string("UPDATE novels SET autopilot_status = '") +
           (row_stopped ? "stopped" : "running") +
           "', current_stage = 'paused_for_review' WHERE id = 'n1'");
      runtime::write_autopilot_shared_state("n1",
                                            runtime::Json{{"autopilot_status", "stopped"},
                                                          {"current_stage", "paused_for_review"},
                                                          {"has_active_invocation", true},
                                                          {"active_invocation_session_id", "s1"}});
      // Cleared after the preparation, so that only what the handler sends is counted.
      signals.clear();
      run(c.key, c.operation, InvocationPolicy::kAutopilotPause, c.context, c.accepted);

      EXPECT_EQ(signals, std::vector<std::string>{}) << "nothing wakes the worker";
      // In the second round the row still says running, so this shows that a stop in the live
      // record alone is enough to hold the book. The counters stay at 4 and 1 through all twelve
      // runs.
      EXPECT_EQ(value("SELECT autopilot_status || '|' || current_stage || '|' || "
                      "current_auto_chapters || '|' || "
                      "current_chapter_in_act AS v FROM novels WHERE id = 'n1'"),
                std::string(row_stopped ? "stopped" : "running") + "|paused_for_review|4|1");
      const auto live = record();
      EXPECT_EQ(live["autopilot_status"], "stopped");
      EXPECT_EQ(live["current_stage"], "paused_for_review");
      // The session was committed, so it must stop being shown as waiting even though the book
      // itself does not move.
      EXPECT_EQ(live["has_active_invocation"], false) << "the session no longer waits";
      // Looks at the first character, which is the terminator for the empty key of the whole
      // chapter case.
      if (*c.parked_key) {
        EXPECT_TRUE(live.contains(c.parked_key))
            << "the accepted result is kept for the next start";
      }
    }
  }
  // The whole chapter the author accepted is kept as a draft of theirs, not
  // as a chapter the autopilot completed.
  EXPECT_EQ(value("SELECT content || '|' || status AS v FROM chapters WHERE novel_id = 'n1' AND "
                  "number = 2"),
            "整章正文。|draft");

  // The same commit for a running book still resumes it and wakes the worker.
  exec("UPDATE novels SET autopilot_status = 'running' WHERE id = 'n1'");
  // Set along with the row, since the second round above showed that a stopped live record holds
  // the book whatever the row says.
  runtime::write_autopilot_shared_state("n1", runtime::Json{{"autopilot_status", "running"}});
  signals.clear();
  run("autopilot_audit", "autopilot.chapter.audit", InvocationPolicy::kAutopilotPause,
      kChapterContext, "{}");
  // The full list is compared, so a second wake-up for one commit would fail as well.
  EXPECT_EQ(signals, std::vector<std::string>{"start_signal:n1"});
  EXPECT_EQ(
      value("SELECT autopilot_status || '|' || current_stage AS v FROM novels WHERE id = 'n1'"),
      "running|auditing");
  // The lambda refers to the local list of signals and must not stay in place once this function
  // returns.
  runtime::set_control_route(nullptr);
}

TEST(AutopilotAftermathMarkdownTest, SectionsListsTriplesAndArrowsAreRead) {
  const std::string text =
      "开头的话被略过\n## 摘要\n甲与乙在渡口分别。\n## 关键事件\n1. 甲交出信物\n2. 乙渡河\n- "
      "无编号事件\n"
      "### 实体关系三元组\n- (甲, 托付, 信物, 给乙)\n- 只有两段, 不成\n## 因果边\n- 甲交出信物 → "
      "乙渡河\n* 乙渡河 -> 追兵扑空\n- 没有箭头\n"
      "## 摘要\n（续）";
  const Json payload = parse_aftermath_markdown(text);
  // The heading appears twice in the text, and the two bodies are joined by a line break instead
  // of the later one replacing the first.
  EXPECT_EQ(payload["summary"], "甲与乙在渡口分别。\n（续）");
  // Numbered and dashed items end up in one list in the order of the text, without their markers.
  // The line before the first heading belongs to no section and is dropped.
  EXPECT_EQ(payload["events"], Json::array({"甲交出信物", "乙渡河", "无编号事件"}));
  // The first two parts are subject and predicate, and whatever follows is the object: four parts
  // give the object "信物,给乙". The item with only two parts has no object and is left out.
  EXPECT_EQ(payload["state_delta"]["relation_triples"],
            Json::parse(R"([{"subject":"甲","predicate":"托付","object":"信物,给乙"}])"));
  // Both arrow forms and both list markers are read; the item without an arrow has no effect to
  // name and is skipped.
  EXPECT_EQ(
      payload["state_delta"]["causal_edges"],
      Json::parse(
          R"([{"cause":"甲交出信物","effect":"乙渡河"},{"cause":"乙渡河","effect":"追兵扑空"}])"));
  // The text has no such section, and the key is still there as an empty list.
  EXPECT_EQ(payload["foreshadow_updates"], Json::array());
}

TEST(AutopilotPolicyTest, TheFirstMatchingRuleDecides) {
  struct Case {
    const char* operation;
    std::optional<AutopilotPolicyNovel> novel;
    std::optional<InvocationPolicy> hint;
    nlohmann::ordered_json context;
    InvocationPolicy expected;
  };
  // The one flag decides between running by itself (true) and asking the author (false) when
  // neither a hint nor the context says otherwise.
  const AutopilotPolicyNovel approving{true};
  const AutopilotPolicyNovel reviewing{false};
  // The order shows in the first two rows: with the same context, a hint wins over
  // force_interactive, which in turn wins over an approving novel. The flag is text read without
  // regard to case, so TRUE and Yes count and 0 does not. A reviewing novel pauses for a plan but
  // reviews an audit after the call, and with no novel at all the result is direct.
  const std::vector<Case> cases = {
      {"autopilot.macro.plan",
       approving,
       InvocationPolicy::kReviewAfterCall,
       {{"force_interactive", "TRUE"}},
       InvocationPolicy::kReviewAfterCall},
      {"autopilot.macro.plan",
       approving,
       std::nullopt,
       {{"force_interactive", "TRUE"}},
       InvocationPolicy::kAutopilotPause},
      {"autopilot.macro.plan",
       approving,
       std::nullopt,
       {{"force_interactive", "Yes"}},
       InvocationPolicy::kAutopilotPause},
      {"autopilot.macro.plan",
       approving,
       std::nullopt,
       {{"force_interactive", "0"}},
       InvocationPolicy::kDirect},
      {"autopilot.chapter.audit", approving, std::nullopt, {}, InvocationPolicy::kDirect},
      {"autopilot.chapter.audit", reviewing, std::nullopt, {}, InvocationPolicy::kReviewAfterCall},
      {"autopilot.chapter.aftermath", std::nullopt, std::nullopt, {}, InvocationPolicy::kDirect},
      {"autopilot.act.plan", reviewing, std::nullopt, {}, InvocationPolicy::kAutopilotPause},
  };
  for (const Case& c : cases) {
    // The node key is the same arbitrary text throughout, so these outcomes rest on the other
    // arguments.
    EXPECT_EQ(resolve_autopilot_policy(c.operation, "any-node", c.novel, c.hint, c.context),
              c.expected)
        << c.operation << " " << c.context.dump();
  }
}

TEST(AutopilotSessionMembersTest, TheReviewFlagAndPauseReasonFollowTheStatus) {
  struct Case {
    domain::InvocationSessionStatus status;
    bool active;
    bool review;
    const char* reason;
  };
  using S = domain::InvocationSessionStatus;
  // A failed session still counts as active, because it waits for the author to retry; a
  // generating one is active but asks nothing of the author, so it has no pause reason.
  for (const Case& c :
       std::vector<Case>{{S::kCompleted, false, false, ""},
                         {S::kAwaitingPreCallReview, true, true, "awaiting_ai_review"},
                         {S::kFailed, true, true, "ai_invocation_retry_required"},
                         {S::kGenerating, true, false, ""}}) {
    domain::InvocationSession session;
    session.status = c.status;
    const auto members = autopilot_session_members(session);
    EXPECT_EQ(members["has_active_invocation"], c.active);
    EXPECT_EQ(members["requires_ai_review"], c.review);
    EXPECT_EQ(members["autopilot_pause_reason"], c.reason);
  }
}

TEST(ChapterMaterializersTest, ValuesComeFromTheBundle) {
  const Json values =
      ChapterContextMaterializer::materialize(Json{{"voice_anchors", "冷峻"}}, "大纲", "3000");
  // The target goes in as text and must come out as a number, since the comparison is with the
  // integer 3000.
  EXPECT_EQ(values["chapter.target_words"], 3000);
  // The bundle offers only voice anchors here, and they end up as the continuity hint.
  EXPECT_EQ(values["runtime.continuity_hint"], "冷峻");
  // The outer key is one flat name with dots in it; the outline is an ordinary member of the
  // object stored there.
  EXPECT_EQ(values["materialized.chapter.generation_context"]["outline"], "大纲");
}

}  // namespace
}  // namespace vellumor::application::invocation
