// The autopilot's router and daemon host over a real SQLite file: the writes
// the worker would queue are applied to the file by the test's writer, the
// live records go to an in-process dictionary, the stage steps are fakes.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "domain/novel/novel.h"
#include "domain/structure/story_node.h"
#include "engine/pipeline/pipeline_context.h"
#include "engine/runtime/autopilot/autopilot_checks.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/daemon_settings.h"
#include "engine/runtime/autopilot/engine_daemon.h"
#include "engine/runtime/autopilot/invocation_gate.h"
#include "engine/runtime/autopilot/stage_router.h"
#include "engine/runtime/autopilot/stage_steps.h"
#include "engine/runtime/guardrails/policy_validator.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/runtime/resilience/circuit_breaker.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "support/scoped_env.h"

namespace vellumor::engine::autopilot {
namespace {

using ordered_json = nlohmann::ordered_json;

// Steps that do what the test arms, and count their calls.
class FakeSteps final : public AutopilotStageSteps {
 public:
  void run(StageStep step, DaemonHost& host, domain::Novel& novel) override {
    calls.push_back(std::string(to_text(step)));
    if (auto found = actions.find(step); found != actions.end()) found->second(host, novel);
  }
  std::map<StageStep, std::function<void(DaemonHost&, domain::Novel&)>> actions;
  std::vector<std::string> calls;
};

class StageRouterTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    runtime::clear_all_stop_signals();
    DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = dict;
    // The single writer of the test: queued statements land in the file.
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      commands.push_back(std::string(type));
      // What lands in the file before this write, as another process's write would.
      if (auto first = std::exchange(before_next_write, nullptr)) first();
      if (type == "execute_sql") exec(payload["sql"].get<std::string>(), payload["params"]);
      return true;
    };
    DaemonDependencies deps;
    deps.circuit_breaker = breaker;
    deps.use_story_pipeline_for_writing = true;
    auto steps = std::make_unique<FakeSteps>();
    fake = steps.get();
    daemon = std::make_unique<EngineDaemon>(
        deps, std::make_shared<persistence::SqliteNovelRepository>(*db_), std::move(steps), io);
  }
  void TearDown() override { runtime::clear_all_stop_signals(); }

  void exec(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    auto& connection = db_->get_connection();
    connection.execute(sql, params);
    connection.commit();
  }
  void seed(const std::string& id, const std::string& stage, const std::string& status = "running",
            int errors = 0, bool auto_approve = false) {
    exec(
        "INSERT INTO novels (id, title, autopilot_status, current_stage, consecutive_error_count, "
        "auto_approve_mode) VALUES (?, ?, ?, ?, ?, ?)",
        nlohmann::json::array({id, "书", status, stage, errors, auto_approve ? 1 : 0}));
  }
  std::string column(const std::string& id, const std::string& name) {
    auto row = db_->fetch_one("SELECT " + name + " AS v FROM novels WHERE id = ?",
                              nlohmann::json::array({id}));
    return row ? (*row)["v"].dump() : "missing";
  }
  ordered_json record(const std::string& id) {
    return dict->get("novel:" + id).value_or(ordered_json());
  }
  // The retry wait after a failure, as if it had passed.
  void wait_passed(const std::string& id) {
    dict->merge("novel:" + id, ordered_json{{"autopilot_retry_at", 1.0}}, runtime::MergeOptions{});
  }
  // One worker pass: the active novels, one router step each.
  std::vector<std::string> pass() {
    auto ids = daemon->get_active_novels();
    for (const auto& id : ids) daemon->process_novel(id);
    return ids;
  }

  std::shared_ptr<runtime::LocalSharedDict> dict = std::make_shared<runtime::LocalSharedDict>();
  std::shared_ptr<runtime::CircuitBreaker> breaker =
      std::make_shared<runtime::CircuitBreaker>(runtime::CircuitBreakerOptions{3, 180, 1});
  std::vector<std::string> commands;
  std::function<void()> before_next_write;
  FakeSteps* fake = nullptr;
  std::unique_ptr<EngineDaemon> daemon;
};

TEST_F(StageRouterTest, EachStageRunsItsStepOrOnlyTheBookkeeping) {
  struct Row {
    const char* stage;
    const char* step;  // "" for none
    int errors_before;
  };
  const Row rows[] = {
      {"macro_planning", "macro_planning", 1},
      {"act_planning", "act_planning", 2},
      {"writing", "story_pipeline_writing", 0},
      {"auditing", "audit", 1},
      {"reviewing", "", 2},
      {"completed", "", 1},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stage);
    const std::string id = "r" + std::to_string(index++);
    seed(id, row.stage, "running", row.errors_before);
    fake->calls.clear();
    commands.clear();
    daemon->process_novel(id);
    EXPECT_EQ(fake->calls,
              row.step[0] ? std::vector<std::string>{row.step} : std::vector<std::string>{});
    EXPECT_EQ(column(id, "consecutive_error_count"), "0") << "a clean pass clears the count";
    EXPECT_EQ(column(id, "current_stage"), "\"" + std::string(row.stage) + "\"");
    EXPECT_EQ(commands, std::vector<std::string>{"execute_sql"}) << "one flush";
    EXPECT_EQ(record(id)["autopilot_status"], "running");
    EXPECT_EQ(record(id)["consecutive_error_count"], 0);
  }
  EXPECT_EQ(breaker->state(), "closed");
}

TEST_F(StageRouterTest, PlanningIsStoredAsMacroPlanningEvenWhenTheStepStops) {
  seed("p1", "planning");
  fake->actions[StageStep::kMacroPlanning] = [this](DaemonHost&, domain::Novel&) {
    exec("UPDATE novels SET autopilot_status = 'stopped' WHERE id = 'p1'");
    throw std::runtime_error("stopped midway");
  };
  daemon->process_novel("p1");
  EXPECT_EQ(column("p1", "current_stage"), "\"macro_planning\"");
  EXPECT_EQ(column("p1", "consecutive_error_count"), "0")
      << "a stop during the step is not counted";
  EXPECT_EQ(column("p1", "autopilot_status"), "\"stopped\"");
  EXPECT_EQ(breaker->state(), "closed");
}

TEST_F(StageRouterTest, APausedNovelWithoutAutoApproveIsLeftUntouched) {
  seed("w1", "paused_for_review", "running", 2);
  daemon->process_novel("w1");
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_TRUE(commands.empty()) << "no store";
  EXPECT_FALSE(dict->get("novel:w1").has_value()) << "no live record either";
  EXPECT_EQ(column("w1", "consecutive_error_count"), "2");
  EXPECT_EQ(breaker->state(), "closed");
}

// Fault: auto-approve moved every paused novel on to act planning, so a failed
// AI call re-paused and flipped forever without ever counting an error.
TEST_F(StageRouterTest, AutoApprovePassesOnlyAGateThatCanResume) {
  seed("a1", "paused_for_review", "running", 0, /*auto_approve=*/true);
  dict->set("novel:a1", ordered_json::parse(R"({"novel_id":"a1","active_invocation_session_id":"s1",
      "active_invocation_operation":"autopilot.act.plan","active_invocation_status":"failed"})"));
  daemon->process_novel("a1");
  EXPECT_EQ(column("a1", "current_stage"), "\"paused_for_review\"");
  EXPECT_TRUE(commands.empty()) << "the author sees the failed gate; nothing stored";

  seed("a2", "paused_for_review", "running", 0, /*auto_approve=*/true);
  dict->set("novel:a2", ordered_json::parse(R"({"novel_id":"a2","writing_substep":"act_planning",
      "autopilot_pending_act_chapters":[4,5]})"));
  daemon->process_novel("a2");
  EXPECT_EQ(column("a2", "current_stage"), "\"act_planning\"");
  EXPECT_EQ(record("a2")["current_stage"], "act_planning");
}

TEST_F(StageRouterTest, ThreeFailuresSuspendTheNovelAndTheNextPassSkipsIt) {
  seed("f1", "act_planning");
  // No step installed: every pass throws "unavailable".
  fake->actions[StageStep::kActPlanning] = [](DaemonHost&, domain::Novel&) {
    throw std::runtime_error("autopilot stage step unavailable: act_planning");
  };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(pass(), std::vector<std::string>{"f1"}) << attempt;
    EXPECT_EQ(column("f1", "consecutive_error_count"), std::to_string(attempt));
    wait_passed("f1");
  }
  EXPECT_EQ(column("f1", "autopilot_status"), "\"error\"");
  EXPECT_EQ(record("f1")["autopilot_status"], "error");
  EXPECT_EQ(record("f1")["consecutive_error_count"], 3);
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(breaker->state(), "open");
}

// Fault: a failing model was called once per pass, forever, and the author
// saw a failed AI call the book could not leave. Each failure is counted
// with its reason, the book waits before it tries again, and a failed
// session in the record no longer stands as a gate.
TEST_F(StageRouterTest, AFailedStepWaitsBeforeItsRetryAndTellsWhy) {
  seed("b1", "writing");
  dict->set("novel:b1", ordered_json::parse(R"({"novel_id":"b1","active_invocation_session_id":"s9",
      "active_invocation_operation":"autopilot.chapter.prose","active_invocation_status":"failed",
      "has_active_invocation":true,"requires_ai_review":true,"autopilot_pause_reason":"ai_invocation_retry_required"})"));
  int calls = 0;
  fake->actions[StageStep::kStoryPipelineWriting] = [&](DaemonHost&, domain::Novel&) {
    if (++calls <= 2)
      throw std::runtime_error("整章正文生成失败: HTTP 503: {\"error\":\"overloaded\"}");
  };

  daemon->process_novel("b1");
  ordered_json live = record("b1");
  EXPECT_EQ(column("b1", "consecutive_error_count"), "1");
  EXPECT_EQ(column("b1", "autopilot_status"), "\"running\"");
  EXPECT_EQ(column("b1", "current_stage"), "\"writing\"");
  EXPECT_EQ(live["autopilot_last_error"],
            "正文撰写失败：模型服务无法连接（HTTP 503：服务暂不可用）。已连续失败 1/3 次，约 10 "
            "秒后自动重试；"
            "也可点「重试」立即重试。");
  ASSERT_TRUE(live["autopilot_retry_at"].is_number());
  EXPECT_EQ(live["active_invocation_session_id"], "") << "the failed session is no gate any more";
  EXPECT_EQ(live["requires_ai_review"], false);
  ASSERT_EQ(live["autopilot_error_history"].size(), 1u);
  EXPECT_EQ(live["autopilot_error_history"][0]["message"],
            "正文撰写失败：模型服务无法连接（HTTP 503：服务暂不可用）");
  EXPECT_EQ(live["autopilot_error_history"][0]["context"],
            (ordered_json{{"stage", "writing"}, {"count", 1}}));

  commands.clear();
  daemon->process_novel("b1");
  EXPECT_EQ(calls, 1) << "no second call before the wait has passed";
  EXPECT_TRUE(commands.empty()) << "and nothing stored";

  wait_passed("b1");
  daemon->process_novel("b1");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(column("b1", "consecutive_error_count"), "2");
  EXPECT_GT(record("b1")["autopilot_retry_at"].get<double>() - timestamps::epoch_seconds(), 15.0)
      << "the second wait is longer";

  wait_passed("b1");
  daemon->process_novel("b1");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(column("b1", "consecutive_error_count"), "0") << "a clean pass clears the count";
  EXPECT_TRUE(record("b1")["autopilot_retry_at"].is_null());
  EXPECT_EQ(breaker->state(), "closed");
}

TEST_F(StageRouterTest, AnOpenBreakerSuspendsTheFailingBookAtOnce) {
  breaker->record_failure();
  breaker->record_failure();
  seed("o1", "act_planning");
  fake->actions[StageStep::kActPlanning] = [](DaemonHost&, domain::Novel&) {
    throw std::runtime_error("整章正文生成失败: Could not connect to server");
  };
  daemon->process_novel("o1");
  EXPECT_EQ(breaker->state(), "open");
  EXPECT_EQ(column("o1", "autopilot_status"), "\"error\"");
  EXPECT_EQ(column("o1", "consecutive_error_count"), "1");
  EXPECT_EQ(record("o1")["autopilot_last_error"],
            "幕级规划失败：模型服务无法连接（连接失败）。模型调用连续失败过多，熔断保护已打开，自动"
            "驾驶已挂起；"
            "请检查「模型设置」后点「重试」。");
}

TEST_F(StageRouterTest, AStoppedOrDeletedNovelIsNotCounted) {
  seed("s1", "writing");
  runtime::set_local_novel_stop("s1");
  exec("UPDATE novels SET autopilot_status = 'stopped' WHERE id = 's1'");
  daemon->process_novel("s1");
  EXPECT_TRUE(fake->calls.empty()) << "a stopped novel is skipped";
  EXPECT_TRUE(commands.empty());

  seed("d1", "writing");
  fake->actions[StageStep::kStoryPipelineWriting] = [this](DaemonHost&, domain::Novel&) {
    exec("DELETE FROM novels WHERE id = 'd1'");
    throw std::runtime_error("gone");
  };
  daemon->process_novel("d1");
  EXPECT_TRUE(commands.empty()) << "a deleted novel gets no write";
  EXPECT_EQ(breaker->state(), "closed");

  // A start after a stop: the stale flag is cleared and the novel runs.
  seed("s2", "reviewing");
  runtime::set_local_novel_stop("s2");
  daemon->process_novel("s2");
  EXPECT_FALSE(runtime::is_novel_stopped("s2"));
  EXPECT_EQ(record("s2")["autopilot_status"], "running");
}

// Fault: a stop whose row was not written yet looked like the leftover of an
// earlier stop; the pass cleared its flag, ran the stage and wrote the book
// back to running. The stop route marks the live record first.
TEST_F(StageRouterTest, AFreshStopWhoseRowIsNotWrittenYetHolds) {
  seed("f1", "writing");
  dict->set("novel:f1", ordered_json{{"autopilot_status", "stopped"}, {"_updated_at", 1.0}});
  runtime::set_local_novel_stop("f1");
  daemon->process_novel("f1");
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_TRUE(runtime::is_novel_stopped("f1"));

  // Stopped while a step ran: the flush of the pass writes the stop, not the
  // running status it began with.
  seed("f2", "writing");
  fake->actions[StageStep::kStoryPipelineWriting] = [](DaemonHost&, domain::Novel&) {
    runtime::set_local_novel_stop("f2");
  };
  daemon->process_novel("f2");
  EXPECT_EQ(column("f2", "autopilot_status"), "\"stopped\"");
  EXPECT_EQ(record("f2")["autopilot_status"], "stopped");
}

// Fault: the author stopped a book that had failed twice; the stop cut the
// step's model call, and the pass, reading the row before the stop route had
// written it, counted the third failure and wrote "error" over the stop.
TEST_F(StageRouterTest, AStopThatCutAFailingStepHoldsAndIsNotCounted) {
  seed("k1", "writing", "running", 2);
  fake->actions[StageStep::kStoryPipelineWriting] = [this](DaemonHost&, domain::Novel&) {
    // The stop route: the live record, then the flag; the row comes last.
    dict->set("novel:k1",
              ordered_json{{"autopilot_status", "stopped"}, {"consecutive_error_count", 2}});
    runtime::set_local_novel_stop("k1");
    throw std::runtime_error("模型调用已取消");
  };
  daemon->process_novel("k1");
  EXPECT_EQ(record("k1")["autopilot_status"], "stopped");
  EXPECT_EQ(record("k1")["consecutive_error_count"], 2);
  EXPECT_FALSE(record("k1").contains("autopilot_last_error")) << "no failure is told";
  EXPECT_EQ(column("k1", "autopilot_status"), "\"stopped\"");
  EXPECT_EQ(column("k1", "consecutive_error_count"), "2");
  EXPECT_EQ(breaker->state(), "closed");
}

// Fault: a pass that suspended a book read its row, then the author lifted
// the suspension (record and row stopped, count 0) before the pass's own
// writes landed; they put "error" and the count back. The same holds for a
// stop that lands there.
TEST_F(StageRouterTest, AnAuthorsWriteThatLandsWhileAPassFinishesIsNotWrittenOver) {
  struct Row {
    const char* name;
    const char* status;
    int errors;
  };
  const Row rows[] = {{"lifted suspension", "stopped", 0}, {"stop", "stopped", 2}};
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "v" + std::to_string(index++);
    seed(id, "writing", "running", 2);
    fake->actions[StageStep::kStoryPipelineWriting] = [](DaemonHost&, domain::Novel&) {
      throw std::runtime_error("整章正文生成失败: HTTP 503");
    };
    before_next_write = [&, id] {
      dict->merge(
          "novel:" + id,
          ordered_json{{"autopilot_status", row.status}, {"consecutive_error_count", row.errors}},
          runtime::MergeOptions{});
      exec("UPDATE novels SET autopilot_status = ?, consecutive_error_count = ? WHERE id = ?",
           nlohmann::json::array({row.status, row.errors, id}));
    };
    daemon->process_novel(id);
    EXPECT_FALSE(before_next_write) << "the author's write landed inside the pass";
    EXPECT_EQ(record(id)["autopilot_status"], row.status);
    EXPECT_EQ(record(id)["consecutive_error_count"], row.errors);
    EXPECT_EQ(column(id, "autopilot_status"), "\"" + std::string(row.status) + "\"");
    EXPECT_EQ(column(id, "consecutive_error_count"), std::to_string(row.errors));
  }
}

// Fault: the writer applied a pass's stage change only after the next pass
// had read the row, and that pass ran the step again (under load a chapter
// was audited twice, with every model call of it). A pass reads the rows
// once the last pass's writes are applied, and skips its turn while the
// writer does not confirm them.
TEST_F(StageRouterTest, APassReadsTheRowsOnlyAfterTheLastPassesWritesAreApplied) {
  std::vector<nlohmann::json> held;  // statements handed over, not yet applied
  bool writer_answers = true;
  DaemonHostIo io;
  io.database = db_.get();
  io.shared_dict = dict;
  io.push_command = [&held](std::string_view type, const nlohmann::json& payload) {
    if (type == "execute_sql") held.push_back(payload);
    return true;
  };
  io.await_writes = [&](std::chrono::milliseconds) {
    if (!writer_answers) return false;
    for (const auto& statement : held)
      exec(statement["sql"].get<std::string>(), statement["params"]);
    held.clear();
    return true;
  };
  DaemonDependencies deps;
  deps.use_story_pipeline_for_writing = true;
  auto owned_steps = std::make_unique<FakeSteps>();
  FakeSteps& steps = *owned_steps;
  EngineDaemon lagging(deps, std::make_shared<persistence::SqliteNovelRepository>(*db_),
                       std::move(owned_steps), io);
  steps.actions[StageStep::kStoryPipelineWriting] = [](DaemonHost&, domain::Novel& novel) {
    novel.current_stage = domain::NovelStage::kAuditing;
  };
  seed("lag", "writing");
  const auto lagging_pass = [&lagging] {
    const auto ids = lagging.get_active_novels();
    for (const auto& id : ids) lagging.process_novel(id);
    return ids;
  };

  EXPECT_EQ(lagging_pass(), std::vector<std::string>{"lag"});
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(column("lag", "current_stage"), "\"writing\"")
      << "the stage change is still on its way";

  writer_answers = false;
  EXPECT_TRUE(lagging_pass().empty());
  writer_answers = true;
  EXPECT_EQ(lagging_pass(), std::vector<std::string>{"lag"});
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"story_pipeline_writing", "audit"}));
}

// Fault: the audit's AI request reached the panel, the author accepted and
// committed it (its continuation set the row back to auditing) before the
// worker's queued pause landed; the pause then left the book waiting on a
// request that was done, and no pass ever ran it again.
TEST_F(StageRouterTest, APauseForAnAIRequestTheAuthorAlreadyCommittedDoesNotLand) {
  struct Row {
    const char* name;
    const char* decision;  // "" when the author has not answered yet
    const char* commit_status;
    const char* stage;  // the row's stage after the pass
  };
  const Row rows[] = {{"accepted and committed", "accepted", "running", "auditing"},
                      {"not answered yet", "", "", "paused_for_review"},
                      {"rejected", "rejected", "succeeded", "paused_for_review"},
                      {"commit failed", "accepted", "failed", "paused_for_review"}};
  std::map<std::string, int> audits;  // by book
  fake->actions[StageStep::kAudit] = [&audits](DaemonHost& host, domain::Novel& novel) {
    const std::string id = novel.novel_id.value();
    ++audits[id];
    pause_book(host, novel, "session-" + id);
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "q" + std::to_string(index++);
    const std::string session = "session-" + id;
    seed(id, "auditing");
    before_next_write = [&, id, session] {
      if (*row.decision == '\0') return;
      const bool accepts = std::string(row.decision) == "accepted";
      exec(
          "INSERT INTO ai_adoption_decisions (id, session_id, decision, accept_content) VALUES (?, "
          "?, ?, ?)",
          nlohmann::json::array({"decision-" + id, session, row.decision, accepts ? 1 : 0}));
      exec(
          "INSERT INTO ai_adoption_commits (id, session_id, decision_id, status) VALUES (?, ?, ?, "
          "?)",
          nlohmann::json::array({"commit-" + id, session, "decision-" + id, row.commit_status}));
      if (accepts)
        exec("UPDATE novels SET current_stage = 'auditing' WHERE id = ?",
             nlohmann::json::array({id}));
    };
    daemon->process_novel(id);
    EXPECT_FALSE(before_next_write) << "the author's answer landed inside the pass";
    EXPECT_EQ(column(id, "current_stage"), "\"" + std::string(row.stage) + "\"");
    // The next pass runs the audit again only where the author moved it on.
    const int audited = audits[id];
    pass();
    EXPECT_EQ(audits[id] - audited, row.stage == std::string("auditing") ? 1 : 0);
  }
}

TEST_F(StageRouterTest, AnErrorSetInThePassWinsOverAStoredRunning) {
  seed("e1", "writing");
  fake->actions[StageStep::kStoryPipelineWriting] = [](DaemonHost&, domain::Novel& novel) {
    novel.autopilot_status = domain::AutopilotStatus::kError;
  };
  daemon->process_novel("e1");
  EXPECT_EQ(column("e1", "autopilot_status"), "\"error\"");
  EXPECT_EQ(record("e1")["autopilot_status"], "error");
}

TEST_F(StageRouterTest, HostPatchesOnlyKnownColumnsAndCountsChaptersInOneRead) {
  seed("h1", "writing");
  DaemonHost& host = daemon->host();
  commands.clear();
  EXPECT_TRUE(host.patch_novel_ephemeral("h1", ordered_json::object()));
  EXPECT_TRUE(commands.empty()) << "an empty patch queues nothing";
  host.push_patch_to_queue("h1", ordered_json::object());
  EXPECT_EQ(commands.size(), 1u) << "the queue form still stamps updated_at";

  // Column names are spliced into the statement: an unknown one is dropped.
  EXPECT_TRUE(host.patch_novel_ephemeral("h1", ordered_json{{"current_act", 2},
                                                            {"id = id; DROP TABLE novels; --", 1},
                                                            {"beats_completed", true}}));
  EXPECT_EQ(column("h1", "current_act"), "2");
  EXPECT_EQ(column("h1", "beats_completed"), "1");

  EXPECT_TRUE(host.save_chapter_ephemeral("h1", 1, ordered_json::object()));
  const std::string text(1000, 'x');
  for (int number = 1; number <= 5; ++number) {
    exec("INSERT INTO chapters (id, novel_id, number, status, content) VALUES (?, 'h1', ?, ?, ?)",
         nlohmann::json::array(
             {"hc" + std::to_string(number), number, number <= 3 ? "completed" : "draft", text}));
  }
  // 5000 characters, 3000 of them in the completed chapters; the words as
  // the statistics count them: one run of letters per chapter.
  EXPECT_EQ(host.read_chapter_stats_ephemeral("h1"),
            (persistence::ChapterStats{3, 5, 5000, 5, 3000}));
  EXPECT_EQ(host.latest_completed_chapter_number("h1"), 3);
  EXPECT_EQ(host.count_completed_chapters("h1"), 3);

  // The full save writes every autopilot column of the row.
  domain::Novel novel(domain::NovelId("h1"), "书", "作者", 12);
  novel.current_stage = domain::NovelStage::kAuditing;
  novel.target_words_per_chapter = 0;
  novel.last_audit_chapter_number = 3;
  novel.last_audit_issues = ordered_json::array({"重复"});
  EXPECT_TRUE(host.save_novel_ephemeral(novel));
  EXPECT_EQ(column("h1", "current_stage"), "\"auditing\"");
  EXPECT_EQ(column("h1", "target_words_per_chapter"), "2500");
  EXPECT_EQ(column("h1", "last_audit_issues"), "\"[\\\"重复\\\"]\"");
  EXPECT_EQ(column("h1", "target_chapters"), "12");

  EXPECT_EQ(host.read_autopilot_status_ephemeral("ghost"), std::nullopt);
  exec("UPDATE novels SET autopilot_status = 'weird' WHERE id = 'h1'");
  EXPECT_EQ(host.read_autopilot_status_ephemeral("h1"), domain::AutopilotStatus::kStopped);
}

TEST_F(StageRouterTest, TheChapterContextCarriesTheHostsCollaboratorsAndARealValidator) {
  auto context = daemon->host().make_context("c1", 4);
  EXPECT_EQ(context->novel_id, "c1");
  EXPECT_EQ(context->chapter_number, 4);
  EXPECT_EQ(context->circuit_breaker, breaker);
  ASSERT_NE(context->policy_validator, nullptr)
      << "without a validator every chapter passes unchecked";
  // A real check, not the fixed report the pipeline would fall back to.
  guardrails::QualityCheckInput input;
  input.text = "他不由得倒吸一口凉气，嘴角勾起一抹邪魅的弧度。";
  input.chapter_goal = "林远在雨夜追上叛徒并夺回密信";
  const auto report = context->policy_validator->advise(input);
  const auto fallback = guardrails::PolicyValidator::fallback_report();
  EXPECT_NE(report.to_dict().dump(), fallback.to_dict().dump());
}

TEST(DaemonSettingsTest, WritingModeAndPollIntervalFollowTheEnvironment) {
  struct Row {
    std::optional<std::string> value;
    bool story_pipeline;
  };
  const Row rows[] = {{std::nullopt, true}, {" LEGACY ", false}, {"off", false},
                      {"full", true},       {"x", true},         {"writing", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("VELLUMOR_USE_STORY_PIPELINE", row.value);
    EXPECT_EQ(is_story_pipeline_writing_enabled(), row.story_pipeline);
  }
  EXPECT_EQ(autopilot_poll_seconds(std::nullopt), 10.0);
  EXPECT_EQ(autopilot_poll_seconds(" 0.2 "), 0.2);
  EXPECT_EQ(autopilot_poll_seconds("60"), 60.0);
  for (const char* bad : {"0.1", "61", "abc", "5s", "nan"})
    EXPECT_EQ(autopilot_poll_seconds(std::string(bad)), 10.0) << bad;
}

// The audit's tail read the whole story tree and summed the completed rows'
// word_count, which sits after the text in the row: both grew with the book.
// It reads the parts, volumes and acts alone, and the completed chapters'
// kept lengths (here the rows' word_count says otherwise, and is not read).
TEST_F(StageRouterTest, TheMacroDiagnosisTriggerReadsTheOutlineAndTheKeptLengthsOnly) {
  seed("m1", "auditing");
  auto nodes = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
  std::vector<domain::StoryNode> tree;
  domain::StoryNode volume("m1-vol-1", "m1", domain::NodeType::kVolume, 1, "第一卷", 0);
  volume.chapter_end = 3;
  tree.push_back(volume);
  domain::StoryNode act("m1-act-1", "m1", domain::NodeType::kAct, 1, "第一幕", 1);
  act.parent_id = "m1-vol-1";
  tree.push_back(act);
  for (int number = 1; number <= 4; ++number) {
    domain::StoryNode chapter("m1-ch-" + std::to_string(number), "m1", domain::NodeType::kChapter,
                              number, "第" + std::to_string(number) + "章", 1 + number);
    chapter.parent_id = "m1-act-1";
    tree.push_back(chapter);
    exec(
        "INSERT INTO chapters (id, novel_id, number, status, content, word_count) VALUES (?, 'm1', "
        "?, ?, ?, 1)",
        nlohmann::json::array({"m1-c" + std::to_string(number), number,
                               number <= 3 ? "completed" : "draft",
                               std::string(static_cast<std::size_t>(number) * 100, 'x')}));
  }
  nodes->save_batch(tree);
  EXPECT_EQ(nodes->get_structure_nodes("m1").size(), 2u) << "no chapter node";

  DaemonDependencies deps;
  deps.story_node_repo = nodes;
  std::vector<std::pair<long long, std::string>> runs;
  deps.macro_diagnosis_runner = [&runs](const std::string&, long long words,
                                        const std::string& reason) {
    runs.emplace_back(words, reason);
  };
  DaemonHostIo io;
  io.database = db_.get();
  io.shared_dict = dict;
  io.push_command = [](std::string_view, const nlohmann::json&) { return true; };
  DaemonHost host(deps, io);
  const domain::Novel novel(domain::NovelId("m1"), "书", "作者", 10);
  auto_trigger_macro_diagnosis(host, novel, 3);
  auto_trigger_macro_diagnosis(host, novel, 2);
  EXPECT_EQ(runs,
            (std::vector<std::pair<long long, std::string>>{{600, "卷「第一卷」完结（第3章）"}}));
}

}  // namespace
}  // namespace vellumor::engine::autopilot
