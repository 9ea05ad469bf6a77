/*
 * Drives the after-chapter pipeline against in-memory fakes and pins down its step order, the
 * flags it returns, its log lines and its trace record. Fakes builds most collaborators as
 * callbacks over one shared set of fields, and a test changes a field or replaces a callback to
 * make a step answer differently, fail or go missing. A run passes the chapter through the steps,
 * which add to one set of flags that governance and the evolution snapshot also receive. The tests
 * then read those flags, the call list, the stored records and a LogCapture opened before the run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "domain/storyline/confluence_point.h"
#include "domain/storyline/storyline_repository.h"
#include "engine/core/ports/trace_port.h"
#include "engine/runtime/analysis/chapter_aftermath_pipeline.h"
#include "support/logging/log_capture.h"
#include "support/port_stubs.h"

namespace vellumor::engine::analysis {
namespace {

// Keeps records in the order they arrive. The query ignores its filters, so tests read the records
// through the shared pointer that Fakes holds.
class RecordingTraces final : public TracePort {
 public:
  void record(const TraceRecord& record) override { records.push_back(record); }
  std::vector<TraceRecord> query(const std::string&, const std::string&, const std::string&,
                                 int) override {
    return records;
  }
  std::vector<TraceRecord> records;
};

class FixedVoice final : public vellumor::testing::VoiceDriftStub {
 public:
  explicit FixedVoice(Json answer) : answer_(std::move(answer)) {}
  Json score_chapter(const std::string&, int, const std::string&,
                     const std::optional<std::string>&) override {
    return answer_;
  }

 private:
  Json answer_;
};

// Saving appends and does not replace a point with the same id. The lookup filters by novel alone,
// which leaves the choice by chapter and by resolved state to the pipeline under test.
class ListedConfluencePoints final : public domain::ConfluencePointRepository {
 public:
  void save(const domain::ConfluencePoint& point) override { points.push_back(point); }
  std::optional<domain::ConfluencePoint> get_by_id(std::string_view) override {
    return std::nullopt;
  }
  std::vector<domain::ConfluencePoint> get_by_novel_id(std::string_view novel_id) override {
    std::vector<domain::ConfluencePoint> found;
    for (const auto& point : points) {
      if (point.novel_id == novel_id) found.push_back(point);
    }
    return found;
  }
  std::vector<domain::ConfluencePoint> get_by_source_storyline(std::string_view) override {
    return {};
  }
  void delete_(std::string_view) override {}
  std::vector<domain::ConfluencePoint> points;
};

// Builds `count` maps that have a text, then one map with a blank text and one bare string. A
// count of 30 therefore gives 32 entries, of which 30 have a usable text. The first text is 201
// code points long and the others 11, so a limit of 120 shortens just the first.
Json report_with_violations(int count) {
  Json violations = Json::array();
  for (int i = 0; i < count; ++i) {
    violations.push_back(
        {{"dimension", "rhythm"}, {"description", std::string(i == 0 ? 200 : 10, 'x') + "句"}});
  }
  violations.push_back({{"dimension", "rhythm"}, {"description", ""}});
  violations.push_back("not a map");
  return Json{{"overall_score", 0.512},
              {"passed", false},
              {"dimensions", Json::array()},
              {"violations", violations}};
}

// Every collaborator as a fake that notes its call in `calls`.
struct Fakes {
  // The voice scorer, guardrail snapshot, trace store and confluence points add nothing here, so a
  // test has to show by other means that they were used.
  std::vector<std::string> calls;
  std::shared_ptr<RecordingTraces> traces = std::make_shared<RecordingTraces>();
  std::shared_ptr<ListedConfluencePoints> points = std::make_shared<ListedConfluencePoints>();
  // Stays null unless the snapshot step ran with the default callback.
  Json snapshot;
  // A copy taken during the governance call. It has to be a copy, because the flags gain further
  // keys afterwards.
  Json governance_saw;
  // Read when the callback runs, not when the callbacks are built, so it may be set after all() as
  // long as it is before the run.
  bool sync_throws = false;
  // Says nothing about foreshadow_stored or bundle_extracted, so the tests can tell a flag that
  // keeps its starting false from one that is absent.
  Json sync_answer = Json{{"vector_stored", true},
                          {"triples_extracted", true},
                          {"memory_atoms_stored", true},
                          {"tension_composite", 61.5}};
  Json memory_errors = Json::array();

  // The callbacks capture `this`, so the Fakes object must outlive the pipeline and must not be
  // moved or copied in between. Two sets built from the same object share its call list, traces
  // and points.
  AftermathCollaborators all() {
    AftermathCollaborators c;
    c.bridge = [this](const std::string&, int, const std::string&) { calls.push_back("bridge"); };
    c.narrative_sync = [this](const std::string&, int, const std::string&, const Json* beats) {
      // Noted before the throw, so a failing sync still counts as called. The suffix shows whether
      // a beat pointer was handed over, not what it held.
      calls.push_back(beats ? "sync+beats" : "sync");
      if (sync_throws) throw std::runtime_error("summary write failed");
      return sync_answer;
    };
    c.chapter_state = [this](const std::string&, int, const std::string&) {
      calls.push_back("state");
      return Json{{"applied", true}, {"new_characters", 1}};
    };
    c.character_reconcile = [this](const std::string&, int, const std::string&) {
      calls.push_back("reconcile");
      return Json{{"checked", true}, {"planned_cast_count", 2}};
    };
    // Gives no mode, so the voice_mode flag in the result has to come from the pipeline itself.
    c.voice = std::make_shared<FixedVoice>(Json{{"similarity_score", 0.9}, {"drift_alert", false}});
    c.infer_kg = [this](const std::string&, int) -> std::optional<int> {
      calls.push_back("kg");
      return 3;
    };
    c.guardrail = [this](const std::string&, const std::string&, const std::string& goal) {
      calls.push_back("guardrail:" + goal);
      // Thirty usable texts are more than the twenty a trace record keeps, so the cut becomes
      // visible.
      return report_with_violations(30);
    };
    c.guardrail_snapshot = [this](const std::string&, int, const Json& report) {
      snapshot = report;
    };
    c.trace_store = traces;
    c.governance = [this](const std::string&, int, const std::string&, const Json& flags) {
      calls.push_back("governance");
      governance_saw = flags;
      return Json{{"severity", "low"}, {"should_pause_autopilot", false}};
    };
    c.evolution_snapshot = [this](const std::string&, int, const std::string&, const Json& flags) {
      // The label depends on the flags already holding governance_report, which shows that
      // governance ran earlier and that its report was merged before this step.
      calls.push_back(flags.contains("governance_report") ? "evolution+governance" : "evolution");
      return Json{{"snapshot_id", "s1"}, {"status", "active"}};
    };
    c.worldline_checkpoint = [this](const std::string&, int) {
      calls.push_back("checkpoint");
      return std::string("cp-1");
    };
    c.prop_sync = [this](const std::string&, int, const std::string&) {
      calls.push_back("props");
      return Json{{"skipped", true}, {"reason", "no_props"}};
    };
    c.memory = [this](const std::string&, int, const std::string& content) {
      calls.push_back("memory:" + content);
      return Json{{"new_beats", 1}, {"new_clues", 0}, {"violations", 0}, {"errors", memory_errors}};
    };
    c.confluence_points = points;
    return c;
  }

  // The worker's instance: no reconciliation or props.
  AftermathCollaborators worker() {
    // Starts from the full set and clears two collaborators. The pipeline has to accept a null
    // one, skip its step and list it as absent.
    auto c = all();
    c.character_reconcile = nullptr;
    c.prop_sync = nullptr;
    return c;
  }
};

TEST(ChapterAftermathPipelineTest, BlankTextRunsNothingAndAnswersTheSixteenKeys) {
  Fakes fakes;
  ChapterAftermathPipeline pipeline(fakes.all());
  // The second text ends in a full-width space, U+3000, which takes three bytes in UTF-8. A blank
  // check that knew only ASCII whitespace would treat it as a chapter and run the steps.
  for (const std::string text : {"", "  \n\t　"}) {
    const Json flags = pipeline.run_after_chapter_saved("n1", 2, text, nullptr);
    EXPECT_EQ(flags, initial_aftermath_flags());
    EXPECT_EQ(flags.size(), 16u);
  }
  EXPECT_TRUE(fakes.calls.empty());
  EXPECT_TRUE(fakes.traces->records.empty());
  // Sorted keys would put character_reconcile before drift_alert, so this pair of checks holds
  // only while the flags keep insertion order.
  EXPECT_EQ(initial_aftermath_flags().begin().key(), "drift_alert");
  EXPECT_EQ((--initial_aftermath_flags().end()).key(), "character_reconcile");
}

TEST(ChapterAftermathPipelineTest, StepsRunInOrderAndSetTheirFlags) {
  Fakes fakes;
  ChapterAftermathPipeline pipeline(fakes.all());
  const Json beats = Json::array({{{"description", "拍一"}}});
  const Json flags = pipeline.run_after_chapter_saved("n1", 7, "他推开门。", &beats);

  // The whole list is compared, so an extra, missing or swapped call fails the test. The guardrail
  // entry also shows that the goal text is built from the chapter number, here 7.
  EXPECT_EQ(fakes.calls,
            (std::vector<std::string>{
                "bridge", "sync+beats", "state", "reconcile", "kg", "guardrail:第7章（保存后自动）",
                "governance", "evolution+governance", "checkpoint", "props", "memory:他推开门。"}));
  EXPECT_EQ(flags["bridge_extracted"], true);
  EXPECT_EQ(flags["narrative_sync_ok"], true);
  EXPECT_EQ(flags["vector_stored"], true);
  // The sync answer has no such key, so the starting false stays.
  EXPECT_EQ(flags["foreshadow_stored"], false);
  EXPECT_EQ(flags["tension_composite"], 61.5);
  // The sync answered true for this key, yet it must not reach the flags. Absence is tested with
  // contains() because operator[] on a const nlohmann object requires the key to exist.
  EXPECT_FALSE(flags.contains("memory_atoms_stored"));
  EXPECT_FALSE(flags.contains("bundle_extracted"))
      << "a sync that did not say is not a failed extraction";
  EXPECT_EQ(flags["chapter_state_applied"], true);
  EXPECT_EQ(flags["chapter_state"]["new_characters"], 1);
  EXPECT_EQ(flags["character_reconcile_ok"], true);
  EXPECT_EQ(flags["character_reconcile"]["planned_cast_count"], 2);
  EXPECT_EQ(flags["similarity_score"], 0.9);
  EXPECT_EQ(flags["voice_mode"], "statistics");  // the scorer gave no mode
  EXPECT_EQ(flags["guardrail_passed"], false);
  EXPECT_EQ(flags["guardrail_score"], 0.512);
  EXPECT_EQ(flags["governance_severity"], "low");
  EXPECT_EQ(flags["governance_should_pause"], false);
  EXPECT_EQ(flags["evolution_snapshot_ok"], true);
  EXPECT_EQ(flags["evolution_snapshot_id"], "s1");
  EXPECT_EQ(flags["worldline_checkpoint_id"], "cp-1");
  EXPECT_EQ(flags["prop_sync"]["reason"], "no_props");
  // Governance saw the flags after the guardrail, not its own keys.
  EXPECT_EQ(fakes.governance_saw["guardrail_score"], 0.512);
  EXPECT_FALSE(fakes.governance_saw.contains("governance_report"));
  // The snapshot gets the report whole, including the blank text and the bare string, while the
  // trace record keeps a shortened list.
  EXPECT_EQ(fakes.snapshot, report_with_violations(30));
}

TEST(ChapterAftermathPipelineTest, ARaisingSyncLeavesItsFlagsWhileLaterStepsRun) {
  Fakes fakes;
  fakes.sync_throws = true;
  ChapterAftermathPipeline pipeline(fakes.all());
  LogCapture log;
  const Json flags = pipeline.run_after_chapter_saved("n1", 3, "正文。", nullptr);
  EXPECT_TRUE(log.contains("叙事同步/向量失败 novel=n1 ch=3: summary write failed")) << log.dump();
  for (const char* key :
       {"narrative_sync_ok", "vector_stored", "triples_extracted", "debt_updated"}) {
    EXPECT_EQ(flags[key], false) << key;
  }
  // This key has no starting value, so a chapter that was not scored shows as a missing key and
  // not as false or zero.
  EXPECT_FALSE(flags.contains("tension_composite"));
  EXPECT_EQ(flags["worldline_checkpoint_id"], "cp-1");
  // The memory step is the last one that notes a call, so finding it at the back shows that the
  // run got past the throw.
  EXPECT_EQ(fakes.calls.back(), "memory:正文。");
}

// The memory learns the stored text; what it could not learn is logged, and
// neither its errors nor its failure stop the pipeline or add a flag.
TEST(ChapterAftermathPipelineTest, TheMemoryLearnsTheStoredTextAndItsFailuresAreLogged) {
  Fakes fakes;
  fakes.memory_errors = Json::array({"Contract 校验失败: summary: extra key"});
  fakes.points->save(
      domain::ConfluencePoint("cp-open", "n1", "line-a", "line-b", 6, "intersect", "汇合"));
  {
    // The inner scope closes this LogCapture before the second run opens its own, so each run is
    // checked against its own log.
    ChapterAftermathPipeline pipeline(fakes.all());
    LogCapture log;
    const Json flags = pipeline.run_after_chapter_saved("n1", 6, "他推开门。", nullptr);
    EXPECT_TRUE(log.contains(
        "MemoryEngine 章后回写失败 novel=n1 ch=6: Contract 校验失败: summary: extra key"))
        << log.dump();
    EXPECT_EQ(fakes.calls.back(), "memory:他推开门。");
    // Searching for the substring also catches longer keys such as memory_atoms_stored.
    for (const auto& [key, value] : flags.items())
      EXPECT_EQ(key.find("memory"), std::string::npos) << key;
  }
  auto c = fakes.all();
  // The return type must be written out: a lambda that only throws is deduced as void and would
  // not convert to a callback returning Json.
  c.memory = [](const std::string&, int, const std::string&) -> Json {
    throw std::runtime_error("model down");
  };
  ChapterAftermathPipeline pipeline(std::move(c));
  LogCapture log;
  pipeline.run_after_chapter_saved("n1", 6, "他推开门。", nullptr);
  EXPECT_TRUE(log.contains("MemoryEngine 章后回写失败 novel=n1 ch=6: model down")) << log.dump();
  // The confluence point saved at the top of the test must still be reported when the memory step
  // throws.
  EXPECT_TRUE(log.contains("cp-open")) << log.dump();
}

TEST(ChapterAftermathPipelineTest, TheEngineRecordKeepsTwentyShortViolationTexts) {
  Fakes fakes;
  ChapterAftermathPipeline pipeline(fakes.all());
  pipeline.run_after_chapter_saved("n1", 4, "他推开门。", nullptr);
  // An ASSERT, because the next line indexes the first record.
  ASSERT_EQ(fakes.traces->records.size(), 1u);
  const TraceRecord& record = fakes.traces->records[0];
  EXPECT_EQ(record.node_type, "guardrail");
  EXPECT_EQ(record.operation, "chapter_after_save");
  // The length counts code points: the text has 5 characters but takes 15 bytes in UTF-8.
  EXPECT_EQ(record.input_summary, "n1 ch4 len=5");
  // The count covers the raw array, 30 texts plus the blank one and the bare string, although the
  // record lists just 20 texts.
  EXPECT_EQ(record.output_summary, "passed=False score=0.512 viol=32");
  EXPECT_EQ(record.score, 0.512);
  EXPECT_EQ(record.novel_id, "n1");
  EXPECT_EQ(record.trace_id.size(), 36u);
  ASSERT_EQ(record.violations.size(), 20u);
  // The loop variable does not hide the namespace of the same name, since lookup of a name before
  // `::` ignores variables.
  for (const auto& text : record.violations) EXPECT_LE(text::code_point_length(text), 120u);
  // The text of 201 code points arrives at exactly 120, so a long text is shortened and not
  // dropped.
  EXPECT_EQ(text::code_point_length(record.violations[0]), 120u);
}

TEST(ChapterAftermathPipelineTest, TheWorkerInstanceBuildsTheSnapshotWithoutReconcileOrProps) {
  Fakes fakes;
  ChapterAftermathPipeline pipeline(fakes.worker());
  const Json flags = pipeline.run_after_chapter_saved("n1", 2, "正文。", nullptr);
  // Without a reconciler both reconcile keys keep their starting values, false and null. The
  // prop_sync key has no starting value, so it is missing altogether.
  EXPECT_EQ(flags["character_reconcile_ok"], false);
  EXPECT_TRUE(flags["character_reconcile"].is_null());
  EXPECT_EQ(flags["evolution_snapshot_ok"], true);
  EXPECT_EQ(flags["evolution_snapshot_id"], "s1");
  EXPECT_EQ(flags["chapter_state_applied"], true);
  EXPECT_FALSE(flags.contains("prop_sync"));
  EXPECT_EQ(pipeline.absent_collaborators(),
            (std::vector<std::string>{"character_narrative_kernel", "prop_lifecycle_syncer"}));
}

// The sync's word on its extraction reaches the callers' checks as it was
// given; a failing state step is logged and leaves its flag false.
TEST(ChapterAftermathPipelineTest, TheExtractionVerdictPassesThroughAndAFailedStateStepIsLogged) {
  struct Case {
    const char* name;
    Json extracted;  // null: the sync does not say
  };
  const Case kCases[] = {{"extracted", true}, {"nothing extracted", false}, {"not said", nullptr}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    // The key is added only when the case has a verdict, because a stored null would not be the
    // same as a sync that does not say.
    if (!c.extracted.is_null()) fakes.sync_answer["bundle_extracted"] = c.extracted;
    const Json flags =
        ChapterAftermathPipeline(fakes.all()).run_after_chapter_saved("n1", 5, "正文。", nullptr);
    EXPECT_EQ(flags["narrative_sync_ok"], true);
    if (c.extracted.is_null()) {
      EXPECT_FALSE(flags.contains("bundle_extracted"));
    } else {
      EXPECT_EQ(flags["bundle_extracted"], c.extracted);
    }
  }
  Fakes fakes;
  auto parts = fakes.all();
  parts.chapter_state = [](const std::string&, int, const std::string&) -> Json {
    throw std::runtime_error("章节状态 LLM 输出未通过契约校验");
  };
  LogCapture log;
  const Json flags = ChapterAftermathPipeline(std::move(parts))
                         .run_after_chapter_saved("n1", 5, "正文。", nullptr);
  EXPECT_EQ(flags["chapter_state_applied"], false);
  // The detail is stored only when the step succeeds, unlike chapter_state_applied, which starts
  // out false.
  EXPECT_FALSE(flags.contains("chapter_state"));
  EXPECT_TRUE(log.contains("章节状态应用失败 novel=n1 ch=5")) << log.dump();
  EXPECT_EQ(flags["evolution_snapshot_id"], "s1");
}

TEST(ChapterAftermathPipelineTest, FailingStepsAreLoggedAndTheRestRuns) {
  Fakes fakes;
  auto c = fakes.all();
  c.bridge = [](const std::string&, int, const std::string&) {
    throw std::runtime_error("no table");
  };
  c.guardrail_snapshot = [](const std::string&, int, const Json&) {
    throw std::runtime_error("disk full");
  };
  // An inference without a count is a normal answer here, not a failure.
  c.infer_kg = [](const std::string&, int) -> std::optional<int> { return std::nullopt; };
  c.evolution_snapshot = [](const std::string&, int, const std::string&, const Json&) {
    return Json{{"snapshot_id", "s2"}, {"status", "blocked"}};
  };
  ChapterAftermathPipeline pipeline(std::move(c));
  LogCapture log;
  const Json flags = pipeline.run_after_chapter_saved("n1", 5, "正文。", nullptr);
  EXPECT_TRUE(log.contains("章节桥段提取失败 novel=n1 ch=5: no table")) << log.dump();
  EXPECT_TRUE(log.contains("自动护栏/溯源失败 novel=n1 ch=5: disk full")) << log.dump();
  EXPECT_EQ(flags["bridge_extracted"], false);
  // The guardrail flags set before the failed snapshot stay; no record.
  EXPECT_EQ(flags["guardrail_score"], 0.512);
  EXPECT_TRUE(fakes.traces->records.empty());
  // The ok flag follows the status: a blocked snapshot counts as not ok, although its id is still
  // passed on.
  EXPECT_EQ(flags["evolution_snapshot_ok"], false);
  EXPECT_EQ(flags["evolution_snapshot_id"], "s2");
  EXPECT_EQ(flags["worldline_checkpoint_id"], "cp-1");
}

TEST(ChapterAftermathPipelineTest, AnOpenConfluencePointOfTheChapterIsToldOnce) {
  Fakes fakes;
  // Of the four points only cp-open should be told for chapter 6 of n1. The second is already
  // resolved, the third belongs to chapter 9, and the fourth to another novel, which the fake
  // repository filters out itself.
  fakes.points->save(
      domain::ConfluencePoint("cp-open", "n1", "line-a", "line-b", 6, "intersect", "汇合"));
  fakes.points->save(domain::ConfluencePoint("cp-done", "n1", "line-a", "line-c", 6, "intersect",
                                             "汇合", "", {}, true));
  fakes.points->save(
      domain::ConfluencePoint("cp-later", "n1", "line-a", "line-d", 9, "intersect", "汇合"));
  fakes.points->save(
      domain::ConfluencePoint("cp-other", "n2", "line-a", "line-e", 6, "intersect", "汇合"));
  ChapterAftermathPipeline pipeline(fakes.all());
  LogCapture log;
  pipeline.run_after_chapter_saved("n1", 6, "正文。", nullptr);
  EXPECT_EQ(log.count("[汇流点]"), 1u) << log.dump();
  EXPECT_TRUE(log.contains(
      "[汇流点] 第6章完成，汇流点 cp-open (source=line-a → target=line-b) 建议标记为 resolved"))
      << log.dump();
  // Index 0 is cp-open, the first one saved. The pipeline suggests resolving it in the log and
  // leaves the stored point unchanged.
  EXPECT_FALSE(fakes.points->points[0].resolved);
}

TEST(ChapterAftermathPipelineTest, TraceTextsSkipMapsWithoutDescription) {
  // A report without a violations array gives an empty list and does not throw.
  EXPECT_TRUE(trace_violation_texts(Json::object()).empty());
  EXPECT_EQ(trace_violation_texts(
                Json{{"violations", Json::array({{{"description", "甲"}}, "乙", Json::object()})}}),
            std::vector<std::string>{"甲"});
}

}  // namespace
}  // namespace vellumor::engine::analysis
