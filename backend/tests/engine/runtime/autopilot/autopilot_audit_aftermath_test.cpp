// One audit pass over a real SQLite file and what it hands the after-chapter
// pipeline: the chapter's text together with the micro beats the writer left
// for that chapter, taken out of the host's map once. The two AI invocations
// are already answered (their payloads parked in the live record), as after
// a review in the panel.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/ai/invocation/fake_variable_hub.h"
#include "common/ids/ids.h"
#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/audit_stage.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/stage_failure.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "support/port_stubs.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kChapterText = "林舟推开门，雨声停了。";

// Records what each run was handed; answers a passing run with a tension.
class RecordingAftermath final : public application::ports::ChapterAftermathPipeline {
 public:
  struct Run {
    int chapter = 0;
    std::string content;
    Json micro_beats;  // null when none was handed
  };
  std::vector<Run> runs;
  Json also = Json::object();  // added to every answer
  Json run_after_chapter_saved(const std::string&, int chapter_number, const std::string& content,
                               const Json* micro_beats) override {
    runs.push_back(Run{chapter_number, content, micro_beats ? *micro_beats : Json(nullptr)});
    Json answer{{"drift_alert", false},
                {"similarity_score", nullptr},
                {"narrative_sync_ok", true},
                {"tension_composite", 64}};
    answer.update(also);
    return answer;
  }
};

// The voice pre-check scores the first text low, every later one high.
class DriftedOnce final : public vellumor::testing::VoiceDriftStub {
 public:
  int calls = 0;
  Json score_chapter(const std::string&, int, const std::string&,
                     const std::optional<std::string>&) override {
    ++calls;
    return Json{{"drift_alert", false}, {"similarity_score", calls == 1 ? 0.5 : 0.9}};
  }
};

class OneRewrite final : public application::ports::AutopilotHelperInvoker {
 public:
  std::string invoke_text(const application::ports::AutopilotHelperRequest&) override {
    return "雨停了，林舟推门。";
  }
};

// Answers the after-chapter extraction's one call with `status` (a failed
// call, or one that waits for the author's review); the audit asks for no
// other call.
class AftermathCallStopsOnce final : public pipeline::AutopilotInvocationOrchestrator {
 public:
  explicit AftermathCallStopsOnce(std::string status) : status_(std::move(status)) {}
  int requests = 0;
  pipeline::AutopilotInvocationOutcome request(
      const pipeline::AutopilotInvocationIntent& intent) override {
    ++requests;
    pipeline::AutopilotInvocationOutcome outcome;
    outcome.status = status_;
    outcome.session_id = "s-aftermath";
    outcome.operation = intent.operation;
    outcome.node_key = intent.node_key;
    outcome.payload = Json{{"attempt", Json{{"error", "模型没有返回结果"}}}};
    return outcome;
  }
  domain::InvocationResult prepare(const pipeline::AutopilotInvocationIntent&) override {
    throw std::logic_error("the audit asks through request()");
  }
  pipeline::AutopilotInvocationOutcome complete_prepared(const pipeline::AutopilotInvocationIntent&,
                                                         domain::InvocationResult&) override {
    throw std::logic_error("the audit asks through request()");
  }
  pipeline::AutopilotInvocationOutcome generate_prepared_streaming(
      const pipeline::AutopilotInvocationIntent&, domain::InvocationResult&,
      const domain::GenerationConfig&, const pipeline::InvocationChunkCallback&) override {
    throw std::logic_error("the audit streams nothing");
  }

 private:
  const std::string status_;
};

class AutopilotAuditAftermathTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    application::invocation::install_variable_hub_port(&hub_);
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO novels (id, title, autopilot_status, current_stage, target_chapters) VALUES "
        "('a1', '书', 'running', 'auditing', 5)",
        nlohmann::json::array());
    // Stored as the chapter stores store a chapter never scored.
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status, tension_score) "
        "VALUES ('c1', 'a1', 1, '', ?, 'completed', 50.0)",
        nlohmann::json::array({kChapterText}));
    connection.commit();
    DaemonDependencies deps;
    deps.aftermath_pipeline = aftermath;
    host = make_host(deps);
  }
  std::unique_ptr<DaemonHost> make_host(DaemonDependencies deps) {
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
    return std::make_unique<DaemonHost>(deps, io);
  }
  void TearDown() override {
    application::invocation::install_variable_hub_port(nullptr);
    DatabaseTest::TearDown();
  }
  void store_chapter_text(const std::string& text) {
    auto& connection = db_->get_connection();
    connection.execute("UPDATE chapters SET content = ? WHERE id = 'c1'",
                       nlohmann::json::array({text}));
    connection.commit();
  }

  // Both invocations of the audit answered for chapter 1.
  void park_reviewed_answers() {
    host->update_shared_state(
        "a1", Json{{"autopilot_pending_audit_chapter_number", 1},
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
  const Json beats = Json::array({Json{{"description", "推门"},
                                       {"target_words", 800},
                                       {"focus", "动作"},
                                       {"location_id", "loc-1"}},
                                  Json{{"description", "雨停"},
                                       {"target_words", 600},
                                       {"focus", "氛围"},
                                       {"location_id", nullptr}}});
  const Json story_pipeline_result{
      {"drift_alert", false},       {"narrative_sync_ok", true},
      {"tension_composite", 70},    {"content_sha256", ids::sha256_hex(kChapterText)},
      {"source", "story_pipeline"}, {"reused", false}};
  struct Case {
    const char* name;
    std::vector<std::pair<int, Json>> pending_beats;  // chapter → beat list left by the writer
    std::optional<Json> story_pipeline_aftermath;     // the writer's own result for chapter 1
    std::size_t runs;
    Json handed;                // the beats of the one run
    std::vector<int> left_for;  // chapters whose beats stay pending
  };
  const std::vector<Case> cases = {
      {"the chapter's beats go with it", {{1, beats}}, std::nullopt, 1, beats, {}},
      {"no beats were left", {}, std::nullopt, 1, nullptr, {}},
      {"another chapter's beats stay", {{2, beats}}, std::nullopt, 1, nullptr, {2}},
      {"a reused result needs no run but takes the beats out",
       {{1, beats}},
       story_pipeline_result,
       0,
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aftermath->runs.clear();
    host->pending_chapter_micro_beats().clear();
    host->pending_story_pipeline_aftermath().clear();
    for (const auto& [chapter, list] : c.pending_beats)
      host->pending_chapter_micro_beats()[{"a1", chapter}] = list;
    if (c.story_pipeline_aftermath)
      host->pending_story_pipeline_aftermath()[{"a1", 1}] = *c.story_pipeline_aftermath;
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

// The writer's after-chapter result is reused only for the very text it was
// made from; a voice rewrite rebuilds it on the new text, a digest that
// differs without a rewrite calibrates it by a fresh run.
TEST_F(AutopilotAuditAftermathTest, TheWritersResultIsReusedRebuiltOrCalibrated) {
  const std::string rewritten = "雨停了，林舟推门。";
  struct Case {
    const char* name;
    std::string writer_digest_of;  // the text the writer's result was made from
    bool drifted;                  // the voice check asks for a rewrite
    bool reused;
    bool rebuilt;
    std::string run_on;  // the text the pipeline ran on, or empty for no run
  };
  const std::vector<Case> cases = {
      {"the same text", kChapterText, false, true, false, ""},
      {"another text without a rewrite", "旧稿。", false, false, false, kChapterText},
      {"a voice rewrite", kChapterText, true, false, true, rewritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_chapter_text(kChapterText);
    DaemonDependencies deps;
    deps.aftermath_pipeline = aftermath;
    if (c.drifted) {
      deps.voice_drift_service = std::make_shared<DriftedOnce>();
      deps.helper_invoker_factory = [] { return std::make_shared<OneRewrite>(); };
    }
    auto audit_host = make_host(deps);
    aftermath->runs.clear();
    audit_host->pending_story_pipeline_aftermath()[{"a1", 1}] =
        Json{{"narrative_sync_ok", true},
             {"tension_composite", 70},
             {"content_sha256", ids::sha256_hex(c.writer_digest_of)},
             {"source", "story_pipeline"},
             {"reused", false}};
    audit_host->update_shared_state("a1",
                                    Json{{"autopilot_pending_audit_chapter_number", 1},
                                         {"autopilot_pending_audit_report", Json::object()},
                                         {"autopilot_pending_aftermath_chapter_number", 1},
                                         {"autopilot_pending_aftermath_payload", Json::object()}});
    domain::Novel book = novel();
    run_chapter_audit(*audit_host, book);

    const Json record = audit_host->shared_record("a1");
    EXPECT_EQ(record["audit_aftermath_reused"], c.reused);
    EXPECT_EQ(record["audit_aftermath_rebuilt"], c.rebuilt);
    if (c.run_on.empty()) {
      EXPECT_TRUE(aftermath->runs.empty());
    } else {
      ASSERT_EQ(aftermath->runs.size(), 1u);
      EXPECT_EQ(aftermath->runs[0].content, c.run_on);
    }
    EXPECT_TRUE(audit_host->pending_story_pipeline_aftermath().empty());
  }
}

// A pass that stops after the writer's result was looked up (its
// after-chapter call failed, or waits for the author's review) is run again,
// and that pass still reuses the writer's result: the text the writer
// digested is not digested a second time.
TEST_F(AutopilotAuditAftermathTest, APassThatStopsHalfwayLeavesTheWritersResultToTheNext) {
  struct Case {
    const char* name;
    const char* status;  // of the after-chapter call in the first pass
    bool fails;          // else the book waits for the review
  };
  const Case kCases[] = {
      {"the call failed", "failed", true},
      {"the call waits for review", "awaiting_commit", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto call = std::make_shared<AftermathCallStopsOnce>(c.status);
    DaemonDependencies deps;
    deps.aftermath_pipeline = aftermath;
    deps.orchestrator_factory = [call] { return call; };
    auto audit_host = make_host(deps);
    aftermath->runs.clear();
    audit_host->pending_story_pipeline_aftermath()[{"a1", 1}] =
        Json{{"narrative_sync_ok", true},
             {"tension_composite", 70},
             {"content_sha256", ids::sha256_hex(kChapterText)},
             {"source", "story_pipeline"},
             {"reused", false}};
    // Only the chapter audit is answered: the after-chapter call goes out.
    audit_host->update_shared_state("a1", Json{{"autopilot_pending_audit_chapter_number", 1},
                                               {"autopilot_pending_audit_report", Json::object()}});
    domain::Novel first = novel();
    if (c.fails) {
      EXPECT_THROW(run_chapter_audit(*audit_host, first), StageFailure);
    } else {
      run_chapter_audit(*audit_host, first);
      EXPECT_EQ(first.current_stage, domain::NovelStage::kPausedForReview);
    }
    ASSERT_EQ(call->requests, 1);
    ASSERT_FALSE(first.last_audit_chapter_number.has_value());

    audit_host->update_shared_state("a1",
                                    Json{{"autopilot_pending_audit_chapter_number", 1},
                                         {"autopilot_pending_audit_report", Json::object()},
                                         {"autopilot_pending_aftermath_chapter_number", 1},
                                         {"autopilot_pending_aftermath_payload", Json::object()}});
    domain::Novel next = novel();
    run_chapter_audit(*audit_host, next);

    EXPECT_EQ(next.last_audit_chapter_number, 1);
    EXPECT_TRUE(aftermath->runs.empty()) << "the writer's text was digested again";
    EXPECT_EQ(audit_host->shared_record("a1")["audit_aftermath_reused"], true);
    EXPECT_TRUE(audit_host->pending_story_pipeline_aftermath().empty())
        << "taken once the audit is stored";
  }
}

// A sync that ran but extracted nothing did not synchronise the chapter:
// the gate holds the book (hard-fail pause on) and the record says why, on
// the audit's own run and on the writer's reused result alike.
TEST_F(AutopilotAuditAftermathTest, ANarrativeExtractionThatGaveNothingFailsTheGate) {
  struct Case {
    const char* name;
    bool reuse_writer_result;
    Json extracted;  // null: the pipeline did not say
    bool narrative_ok;
  };
  const Case kCases[] = {
      {"audit run, nothing extracted", false, false, false},
      {"audit run, extracted", false, true, true},
      {"audit run, not said", false, nullptr, true},
      {"writer's result, nothing extracted", true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    aftermath->runs.clear();
    aftermath->also =
        c.extracted.is_null() ? Json::object() : Json{{"bundle_extracted", c.extracted}};
    host->pending_story_pipeline_aftermath().clear();
    if (c.reuse_writer_result) {
      Json writer{{"narrative_sync_ok", false},
                  {"tension_composite", 70},
                  {"content_sha256", ids::sha256_hex(kChapterText)},
                  {"source", "story_pipeline"},
                  {"reused", false}};
      if (!c.extracted.is_null()) writer["bundle_extracted"] = c.extracted;
      host->pending_story_pipeline_aftermath()[{"a1", 1}] = writer;
    }
    park_reviewed_answers();
    domain::Novel book = novel();
    book.auto_approve_mode = false;
    book.generation_prefs.audit_pause_on_hard_fail = true;
    run_chapter_audit(*host, book);

    EXPECT_EQ(book.last_audit_narrative_ok, c.narrative_ok);
    EXPECT_EQ(book.current_stage,
              c.narrative_ok ? domain::NovelStage::kWriting : domain::NovelStage::kPausedForReview);
    const Json record = host->shared_record("a1");
    EXPECT_EQ(record["last_audit_narrative_ok"], c.narrative_ok);
    EXPECT_EQ(record["last_audit_bundle_extracted"],
              c.extracted.is_null() ? true : c.extracted.get<bool>());
  }
}

// A chapter a model wrote in English is no chapter of this Chinese book: the
// audit fails it with the reason in Chinese before anything digests it. A
// Chinese chapter that names people and places in Latin letters passes.
TEST_F(AutopilotAuditAftermathTest, AChapterMostlyNotInChineseFailsTheAuditWithItsReason) {
  struct Case {
    const char* name;
    const char* text;
    bool fails;
  };
  const Case kCases[] = {
      {"mostly English",
       "The young swordsman stepped through the city gate and looked back at the road he had "
       "travelled. "
       "Rain fell on the old stones, and 林舟 said nothing.",
       true},
      {"Chinese with Latin names",
       "林舟在 Brooklyn 的雨夜里遇见了 Alice，两人沿着 Hudson 河岸走了很久，谁也没有先开口说话。",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    aftermath->runs.clear();
    store_chapter_text(c.text);
    park_reviewed_answers();
    domain::Novel book = novel();
    std::string reason;
    try {
      run_chapter_audit(*host, book);
    } catch (const StageFailure& failure) {
      reason = failure.what();
    }
    if (c.fails) {
      EXPECT_EQ(reason.rfind("第 1 章正文大部分不是中文（中文字符只占 ", 0), 0u) << reason;
      EXPECT_NE(reason.find("请在「模型设置」中换用能写中文的模型"), std::string::npos) << reason;
      EXPECT_TRUE(aftermath->runs.empty()) << "nothing digests a chapter the audit failed";
    } else {
      EXPECT_EQ(reason, "");
      EXPECT_EQ(aftermath->runs.size(), 1u);
    }
  }
}

// A report parked for another chapter is neither used nor cleared; with the
// author's review of another call still open, the audit waits for it.
TEST_F(AutopilotAuditAftermathTest, AReportParkedForAnotherChapterIsLeftAlone) {
  const Json parked{{"risk_flags", Json::array()}};
  host->update_shared_state("a1", Json{{"autopilot_pending_audit_chapter_number", 2},
                                       {"autopilot_pending_audit_report", parked},
                                       {"requires_ai_review", true},
                                       {"active_invocation_session_id", "s-open"}});
  domain::Novel book = novel();
  book.auto_approve_mode = false;
  run_chapter_audit(*host, book);

  EXPECT_EQ(book.current_stage, domain::NovelStage::kPausedForReview);
  EXPECT_EQ(book.autopilot_status, domain::AutopilotStatus::kRunning);
  EXPECT_FALSE(book.last_audit_chapter_number.has_value());
  const Json record = host->shared_record("a1");
  EXPECT_EQ(record["autopilot_pending_audit_chapter_number"], 2);
  EXPECT_EQ(record["autopilot_pending_audit_report"], parked);
  EXPECT_EQ(record["active_invocation_session_id"], "s-open");
  EXPECT_TRUE(aftermath->runs.empty());
}

}  // namespace
// An after-chapter run that scored no tension, and a legacy scoring with
// nothing to score: the chapter stays unscored, not a made-up 50.
class NoTensionAftermath final : public application::ports::ChapterAftermathPipeline {
 public:
  Json run_after_chapter_saved(const std::string&, int, const std::string&, const Json*) override {
    return Json{{"drift_alert", false}, {"similarity_score", nullptr}, {"narrative_sync_ok", true}};
  }
};

TEST_F(AutopilotAuditAftermathTest, AnUnscoredChapterStaysUnscored) {
  DaemonDependencies deps;
  deps.aftermath_pipeline = std::make_shared<NoTensionAftermath>();
  host = make_host(deps);
  park_reviewed_answers();
  domain::Novel book = novel();
  book.last_chapter_tension = 72;  // the chapter before
  run_chapter_audit(*host, book);

  EXPECT_EQ(book.last_audit_chapter_number, 1);
  EXPECT_EQ(book.last_chapter_tension, -1) << "neither the last chapter's value nor a middle one";
  const auto row =
      db_->fetch_one("SELECT tension_score, plot_tension FROM chapters WHERE id = 'c1'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["tension_score"], 50.0) << "the row keeps its unscored default";
  EXPECT_TRUE((*row)["plot_tension"].is_null());
}

}  // namespace vellumor::engine::autopilot
