/*
 * Drives BaseStoryPipeline::run_chapter from finding the chapter to the final report and checks
 * the result, the stored row and the progress pushes. A test sets up story nodes and chapter rows,
 * builds a context around a FakeComposer, swaps in or removes collaborators, and then runs a
 * pipeline. A step that fails or is stopped ends the run, and step_status shows how far it came.
 * The runs of one test share their stored chapters, so where a test loops, what one pass stores
 * decides which chapter the next one takes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "application/ports/planning_services.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_fixture.h"
#include "support/port_stubs.h"

namespace vellumor::engine::pipeline::testing {
namespace {

// Adds nothing to the fixture; the subclass gives these tests a suite name of their own.
class RunChapterTest : public PipelineTest {};

// A pre-planner that answers a fixed plan, or fails.
class FakePreplanner final : public application::ports::ChapterPreplanner {
 public:
  std::string ensure_execution_plan(const std::string&, int, std::optional<domain::StoryNode>,
                                    const std::string& current_outline,
                                    std::optional<int>) override {
    // Recorded before the failure, so a call that throws still leaves its outline here.
    outlines.push_back(current_outline);
    if (fails) throw std::runtime_error("boom");
    return seven_section_plan();
  }
  std::vector<std::string> outlines;
  bool fails = false;
};

// Fails just the listing. The other methods answer empty, so when a result carries this error, the
// find step must have asked for the summaries.
class ThrowingRows final : public domain::ChapterRowIndex {
 public:
  std::vector<domain::ChapterRowSummary> list_summaries(const std::string&) override {
    throw std::runtime_error("disk I/O error");
  }
  std::optional<domain::ChapterRowSummary> find_by_number(const std::string&, int) override {
    return std::nullopt;
  }
  std::string content_of(const std::string&) override { return ""; }
  void delete_(const std::string&) override {}
  void close_number(const std::string&, int) override {}
};

// Forwards every call and fails the number lookup.
class ThrowingChapters final : public domain::ChapterRepository {
 public:
  explicit ThrowingChapters(std::shared_ptr<domain::ChapterRepository> inner)
      : inner_(std::move(inner)) {}
  void save(const domain::Chapter& chapter) override { inner_->save(chapter); }
  std::optional<domain::Chapter> get_by_id(const domain::ChapterId& id) override {
    return inner_->get_by_id(id);
  }
  std::vector<domain::Chapter> list_by_novel(const domain::NovelId& id) override {
    return inner_->list_by_novel(id);
  }
  bool exists(const domain::ChapterId& id) override { return inner_->exists(id); }
  // The lookup the find step falls back on when the context has no row index. The other calls
  // reach the wrapped repository, so a failure is due to this one alone.
  std::optional<domain::Chapter> find_by_number(const domain::NovelId&, int) override {
    throw std::runtime_error("database is locked");
  }
  void delete_(const domain::ChapterId& id) override { inner_->delete_(id); }

 private:
  std::shared_ptr<domain::ChapterRepository> inner_;
};

class FakeGovernance final : public vellumor::testing::GovernanceStub {
 public:
  Json prepare_chapter(const std::string& novel_id, std::optional<int> chapter_number) override {
    return {{"budget", budget},
            {"context_request", {{"novel_id", novel_id}, {"chapter_number", *chapter_number}}}};
  }
  // Holds no reveal level, which makes the context text fall back to its default for that line.
  Json budget = {{"max_new_storylines", 1}, {"max_debt_closures", 2}, {"notes", {"先收旧线"}}};
};

class BlockingGate final : public application::ports::EvolutionGateService {
 public:
  application::ports::EvolutionGateReport check(
      const application::ports::EvolutionGateRequest& request,
      const domain::evolution::EvolutionState*) override {
    requests.push_back(request);
    application::ports::EvolutionGateReport report;
    report.is_pass = false;
    // One item more than the three the step's message quotes, so that the cut shows.
    report.repair_plan = {"甲", "乙", "丙", "丁"};
    return report;
  }
  std::vector<application::ports::EvolutionGateRequest> requests;
};

class RaisingWorkflow final : public vellumor::testing::WorkflowStub {
 public:
  Json prepare_chapter_generation(const std::string&, int, const std::string&,
                                  const std::optional<Json>&, bool) override {
    // Throws before any context exists, which leaves the context step with the builder as its
    // source.
    throw std::runtime_error("evolution_gate_blocked:死者复生");
  }
};

class FixedBuilder final : public vellumor::testing::ContextBuilderStub {
 public:
  std::string build_context(const std::string&, int, const std::string&, int token_budget,
                            const std::optional<Json>&) override {
    // Keeping the budgets shows both how often the builder was called and with what limit.
    budgets.push_back(token_budget);
    return "【背景】旧城";
  }
  std::string build_voice_anchor_system_section(const std::string&) override {
    return "【声线】冷";
  }
  std::vector<int> budgets;
};

TEST_F(RunChapterTest, WritesTheLowestUnwrittenChapterAndReportsTenWaves) {
  // Chapter 2 gets a node but no row, which makes it the lowest unwritten one although 3 and 4
  // already have rows.
  for (int number = 1; number <= 4; ++number) add_node(number);
  add_row(1, "第一章正文", "completed");
  add_row(3, "草稿", "reviewing");
  add_row(4, "第四章正文", "completed");
  auto composer = std::make_shared<FakeComposer>("雨落在青石上。\n他推门而入。\n", 4);
  auto ctx = context(composer);

  BaseStoryPipeline pipeline;
  const PipelineResult result = pipeline.run_chapter(ctx);

  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.chapter_number, 2);
  // The product's one word count: the ideographs, without punctuation and line breaks.
  EXPECT_EQ(result.word_count, 11);
  const auto stored = row(2);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "completed");
  // The answer's trailing line break goes with the prose cleaning every answer gets.
  EXPECT_EQ((*stored)["content"], "雨落在青石上。\n他推门而入。");
  EXPECT_EQ((*stored)["word_count"], 11);
  EXPECT_EQ(ctx.save_method, "queue");
  // The mock answers no tension and no helper invoker is joined: unscored,
  // not a made-up middle value.
  EXPECT_EQ(result.tension, 0);
  EXPECT_TRUE(result.audit_snapshot.is_object());
  // The dumped object pins the order in which the steps ran, not only their outcomes.
  EXPECT_EQ(
      result.to_dict()["step_status"].dump(),
      R"({"find_next_chapter":"ok","prepare_chapter_plan":"ok","build_context":"ok","generate":"ok",)"
      R"("validate_content":"ok","save_chapter":"ok","validate_voice":"ok","run_post_commit":"ok",)"
      R"("score_tension":"ok","finalize":"ok"})");
  EXPECT_EQ(result.audit_snapshot.size(), 12u);
  // Three prose reports: before the call, its first piece at once, and the rest held back by the
  // interval.
  EXPECT_EQ(
      substeps(),
      "chapter_found,chapter_plan_ready,context_assembly,llm_calling,llm_calling,llm_calling,"
      "policy_validate,"
      "chapter_persist,voice_drift_check,chapter_aftermath,score_tension_live,pipeline_finalize");
  // One wave index for each push above: the three llm_calling pushes share wave 4, so twelve
  // pushes cover ten waves. Adding or removing a push means changing this list along with the
  // substep string.
  const int kWaves[] = {1, 2, 3, 4, 4, 4, 5, 6, 7, 8, 9, 10};
  for (std::size_t idx = 0; idx < pushes.size(); ++idx) {
    SCOPED_TRACE(pushes[idx].substep);
    EXPECT_EQ(pushes[idx].payload["story_pipeline_wave_index"], kWaves[idx]);
    EXPECT_EQ(pushes[idx].payload["story_pipeline_wave_total"], 10);
    EXPECT_EQ(pushes[idx].payload["current_chapter_number"], 2);
  }
  EXPECT_EQ(pushes[0].label, "章节定位 · 第 2 章");
  // No pre-planner is set, and the mode says the outline was taken as the script as it stood. An
  // outline that first has to be expanded reports chapter_preplan instead.
  EXPECT_EQ(pushes[1].payload["chapter_plan_mode"], "full_chapter_script");
  // The streamed count leaves out the trailing line break; the first piece was counted on its own.
  EXPECT_EQ(pushes[4].payload["accumulated_words"], 3);
  // The first piece is 雨落在, 3 characters. The full count is 7 + 1 + 6 = 14, with punctuation and
  // the inner line break, unlike the stored word count of 6 + 5 = 11.
  EXPECT_EQ(pushes[5].payload["accumulated_words"], 14);
  EXPECT_EQ(ctx.metadata["outline_plan_mode"], "full_chapter_script");
  // Must hold before the request is indexed below; it also shows that the prose was asked for in a
  // single call.
  ASSERT_EQ(composer->requests.size(), 1u);
  EXPECT_EQ(composer->requests[0].novel_title, "n1");
  EXPECT_EQ(composer->requests[0].chapter_title, "第2章");
}

// Fault: a stop pressed while the prose streamed did not keep the run from
// storing the cut text and going on to the after-chapter calls.
TEST_F(RunChapterTest, AStopEndsTheRunBeforeTheNextModelCallOrWrite) {
  struct Case {
    const char* name;
    int stop_at;  // the stop check that first answers "stopped" (1: before the plan)
    bool composed;
    bool stored;
    const char* steps;
  };
  // The order matters: the first three cases store nothing, so chapter 1 stays open for the next
  // one. The last case completes it, and placed earlier it would leave the others nothing to
  // write.
  const std::vector<Case> cases = {
      {"before the plan", 1, false, false,
       R"({"find_next_chapter":"ok","prepare_chapter_plan":"stopped"})"},
      {"before the prose", 2, false, false,
       R"({"find_next_chapter":"ok","prepare_chapter_plan":"ok","build_context":"ok","generate":"stopped"})"},
      {"before the save", 3, true, false,
       R"({"find_next_chapter":"ok","prepare_chapter_plan":"ok","build_context":"ok","generate":"ok",)"
       R"("validate_content":"ok","save_chapter":"stopped"})"},
      {"after the save", 4, true, true,
       R"({"find_next_chapter":"ok","prepare_chapter_plan":"ok","build_context":"ok","generate":"ok",)"
       R"("validate_content":"ok","save_chapter":"ok","validate_voice":"stopped"})"},
  };
  add_node(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto composer = std::make_shared<FakeComposer>("雨落在青石上。");
    auto ctx = context(composer);
    int checks = 0;
    // Counts the pipeline's stop checks and keeps answering yes once the limit is met. With
    // stop_at 3, checks 1 and 2 let the plan and the prose through, and the third stops the run
    // ahead of the save.
    ctx.stop_requested = [&checks, &c] { return ++checks >= c.stop_at; };
    const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
    // A stop after the save still counts as success, since the chapter is stored by then and only
    // the later steps are left out.
    EXPECT_EQ(result.success, c.stored);
    if (!c.stored) {
      EXPECT_EQ(result.error, kPipelineStoppedError);
    }
    EXPECT_EQ(composer->requests.size(), c.composed ? 1u : 0u);
    const auto stored = row(1);
    EXPECT_EQ(stored && (*stored)["content"] == "雨落在青石上。", c.stored);
    EXPECT_EQ(result.to_dict()["step_status"].dump(), c.steps);
    EXPECT_TRUE(result.audit_snapshot.empty())
        << "the audit of a later run rebuilds what was skipped";
  }
}

TEST_F(RunChapterTest, ABookWithEveryChapterCompleteAsksForTheNextAct) {
  add_node(1);
  add_row(1, "正文", "completed");
  // The find step can tell written chapters by the row index or, without one, by the repository.
  // Both ways must come to the same answer.
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    auto ctx = context(std::make_shared<FakeComposer>("正文"));
    if (!indexed) ctx.chapter_row_index = nullptr;
    const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "所有章节已写完，无需继续");
    EXPECT_EQ(result.to_dict()["step_status"].dump(), R"({"find_next_chapter":"failed"})");
    EXPECT_TRUE(result.audit_snapshot.empty());
  }
}

// Fault: every chapter in status 草稿 that held text was rewritten, however
// few its characters: the author's chapters are passed over, with or without
// the rows' index, and the one after them is written.
TEST_F(RunChapterTest, TheAuthorsDraftsArePassedOverAndTheNextChapterIsWritten) {
  // Three nodes but rows for the first two, so chapter 3 is the one left to write.
  for (int number = 1; number <= 3; ++number) add_node(number);
  add_row(1, "作者的第一章，一百二十三字的手稿。", "draft");
  add_row(2, "二十二字", "draft");
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    auto composer = std::make_shared<FakeComposer>("第三章的正文。");
    auto ctx = context(composer);
    if (!indexed) ctx.chapter_row_index = nullptr;
    const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.chapter_number, 3);
    EXPECT_EQ((*row(1))["content"], "作者的第一章，一百二十三字的手稿。");
    EXPECT_EQ((*row(2))["content"], "二十二字");
    EXPECT_EQ((*row(2))["status"], "draft");
    // Being passed over leaves no trace: chapter 1 must not gain a draft entry either.
    EXPECT_TRUE(drafts_->list_drafts("n1", 1).empty());
    auto& connection = db_->get_connection();
    // Takes chapter 3 away again, so the second pass, which runs without the index, has the same
    // chapter to write. Left in place, its completed row would leave that pass with no chapter to
    // write.
    connection.execute("DELETE FROM chapters WHERE novel_id = 'n1' AND number = 3");
    connection.commit();
  }
}

// Fault: a chapter of two sentences against its target of 2500 was stored as
// completed. It stays the autopilot's own draft, which the next run takes up
// again, and the run fails saying why.
TEST_F(RunChapterTest, AChapterFarBelowItsTargetStaysTheAutopilotsDraft) {
  add_node(1);
  // 14 ideographs, 8 in the first sentence and 6 in the second.
  const std::string short_prose = "老人把船靠在渡口。少年没有说话。";
  auto ctx = context(std::make_shared<FakeComposer>(short_prose));
  // The length check depends on this target. The retry at the end of the test sets none, and its
  // six ideographs are accepted.
  ctx.target_word_count = 2500;
  const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
  EXPECT_FALSE(result.success);
  // Matches a part of the message, so the rest of its wording can change without breaking the
  // test.
  EXPECT_NE(result.error.value_or("").find("远低于目标 2500 字"), std::string::npos)
      << result.error.value_or("");
  // The step reports failure although the row is written: the text is kept, just not as a finished
  // chapter.
  EXPECT_EQ(result.to_dict()["step_status"]["save_chapter"], "failed");
  const auto stored = row(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["content"], short_prose);
  EXPECT_EQ((*stored)["status"], "draft");
  // The flag sets this row apart from a draft the author wrote, which has the same status but is
  // passed over by the find step.
  EXPECT_EQ((*stored)["autopilot_draft"], 1);
  // The next run writes the same chapter again.
  ctx = context(std::make_shared<FakeComposer>("第一章的正文。"));
  const PipelineResult again = BaseStoryPipeline().run_chapter(ctx);
  ASSERT_TRUE(again.success) << again.error.value_or("");
  EXPECT_EQ(again.chapter_number, 1);
}

// Fault: a failed chapter lookup counted as "unwritten", so a database hiccup
// had a completed chapter rewritten.
TEST_F(RunChapterTest, AFailedLookupFailsTheFindStepAndWritesNothing) {
  add_node(1);
  add_row(1, "作者写完的正文", "completed");
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    auto composer = std::make_shared<FakeComposer>("重写");
    auto ctx = context(composer);
    // Each pass breaks the lookup it relies on: the listing of the index or, with the index gone,
    // the repository's find_by_number.
    if (indexed) {
      ctx.chapter_row_index = std::make_shared<ThrowingRows>();
    } else {
      ctx.chapter_row_index = nullptr;
      ctx.chapter_repository = std::make_shared<ThrowingChapters>(chapters_);
    }
    const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error,
              indexed ? "章节定位失败: disk I/O error" : "章节定位失败: database is locked");
    // Chapter 1 is the only node, so an error taken for "unwritten" would show up as a composer
    // request for it.
    EXPECT_TRUE(composer->requests.empty());
    EXPECT_EQ((*row(1))["content"], "作者写完的正文");
  }
}

TEST_F(RunChapterTest, AMissingCollaboratorFailsAtItsStepAndStoresNothing) {
  // `strip` removes collaborators from a context that is otherwise ready. Some cases need a
  // different story node as well, and the loop below chooses that by the case's name.
  struct Case {
    const char* name;
    std::function<void(PipelineContext&)> strip;
    const char* error;
  };
  const Case kCases[] = {
      {"no story nodes", [](PipelineContext& c) { c.story_node_repo = nullptr; },
       "story_node_repo 未设置，无法定位章节"},
      {"no outline", [](PipelineContext&) {}, "章节执行剧本为空，无法整章生成"},
      {"no model for the plan", [](PipelineContext& c) { c.llm_service = nullptr; },
       "llm_service 未设置，无法生成章前执行剧本"},
      {"no model", [](PipelineContext& c) { c.llm_service = nullptr; },
       "llm_service 未设置，无法生成"},
      {"no chapter store",
       [](PipelineContext& c) {
         // With both gone the find step has no rows to consult and still names a chapter, so the
         // run gets as far as the save before it fails.
         c.chapter_repository = nullptr;
         c.chapter_row_index = nullptr;
       },
       "chapter_repository 未设置，无法保存"},
  };
  int number = 0;
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    ++number;
    // Each case writes a chapter of its own, after the earlier ones completed.
    std::string outline = seven_section_plan();
    // The names steer the setup, so renaming a case without changing these lines alters what it
    // tests. A full plan lets "no model" get past planning and fail at generation; the short
    // outline of "no model for the plan" fails earlier, where a plan would have to be written.
    if (std::string(test_case.name) == "no outline") outline.clear();
    if (std::string(test_case.name) == "no model for the plan") outline = "主角夜渡";
    // The title is emptied together with the outline, so "no outline" leaves the node with
    // neither.
    domain::StoryNode node("chapter-n1-chapter-" + std::to_string(number), "n1",
                           domain::NodeType::kChapter, number,
                           std::string(test_case.name) == "no outline" ? "" : "章", number);
    if (!outline.empty()) node.outline = outline;
    nodes_->save(node);
    auto ctx = context(std::make_shared<FakeComposer>("正文"));
    test_case.strip(ctx);
    const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, test_case.error);
    EXPECT_FALSE(row(number));
    add_row(number, "旧", "completed");
  }
}

TEST_F(RunChapterTest, AnOutlineThatIsNotYetAPlanIsPreplannedOnce) {
  add_node(1, "主角夜渡");
  auto preplanner = std::make_shared<FakePreplanner>();
  auto ctx = context(std::make_shared<FakeComposer>("正文"));
  ctx.chapter_preplanning_service = preplanner;
  ASSERT_TRUE(BaseStoryPipeline().run_chapter(ctx).success);
  // One call, with the node's outline as it stood. Its answer then replaces the outline in the
  // context.
  EXPECT_EQ(preplanner->outlines, std::vector<std::string>{"主角夜渡"});
  EXPECT_EQ(ctx.outline, seven_section_plan());
  EXPECT_EQ(ctx.metadata["chapter_plan_mode"], "chapter_preplan");

  // Chapter 1 is stored by now, so this run takes chapter 2. The pre-planner's error ends it; the
  // raw outline 次日 is not used in place of a plan.
  add_node(2, "次日");
  preplanner->fails = true;
  auto failing = context(std::make_shared<FakeComposer>("正文"));
  failing.chapter_preplanning_service = preplanner;
  EXPECT_EQ(BaseStoryPipeline().run_chapter(failing).error, "章前执行剧本生成失败: boom");
}

TEST_F(RunChapterTest, ABlockingContinuityReportLeavesOnlyItsReport) {
  add_node(1);
  auto ctx = context(std::make_shared<FakeComposer>("正文"));
  ctx.governance_service = std::make_shared<FakeGovernance>();
  const auto gate = std::make_shared<BlockingGate>();
  ctx.evolution_gate = gate;
  const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
  // The gate's verdict does not stop the chapter: is_pass is false, yet the run succeeds.
  ASSERT_TRUE(result.success);
  // The gate checks the chapter's outline on the main line.
  ASSERT_FALSE(gate->requests.empty());
  EXPECT_EQ(gate->requests[0].chapter_number, 1);
  EXPECT_EQ(gate->requests[0].branch_id, "main");
  // Governance has no progress push of its own, although its report and budget do arrive in the
  // metadata.
  EXPECT_EQ(substeps().find("governance_prepare"), std::string::npos);
  EXPECT_EQ(ctx.metadata["evolution_continuity_report"]["is_pass"], false);
  EXPECT_EQ(ctx.metadata["governance_budget"]["max_debt_closures"], 2);
  // The budget still reaches the context; a missing reveal level reads "hint".
  EXPECT_NE(ctx.context_text.find("- 最多回收叙事债务：2\n- 允许揭秘等级：hint"),
            std::string::npos);
  EXPECT_NE(ctx.context_text.find("\n- 先收旧线"), std::string::npos);
  // Calls the step directly to read its message. Of the four repair items the first three are
  // quoted, joined by ；, and 丁 is dropped.
  EXPECT_EQ(BaseStoryPipeline().step_prepare_governance(ctx).message,
            "写前连续性检查未通过：甲；乙；丙");
}

TEST_F(RunChapterTest, ARaisingWorkflowFallsBackToTheBuilder) {
  add_node(1);
  auto builder = std::make_shared<FixedBuilder>();
  auto ctx = context(std::make_shared<FakeComposer>("正文"));
  ctx.chapter_workflow = std::make_shared<RaisingWorkflow>();
  ctx.context_builder = builder;
  ASSERT_TRUE(BaseStoryPipeline().run_chapter(ctx).success);
  // One entry means one call, made with a budget of 20000 tokens after the workflow had thrown.
  EXPECT_EQ(builder->budgets, std::vector<int>{20000});
  EXPECT_EQ(ctx.context_text, "【背景】旧城");
  EXPECT_EQ(ctx.voice_anchors, "【声线】冷");
  EXPECT_EQ(pushes[2].substep, "context_assembly");
  // The third push, after the chapter was found and planned. The builder returns plain text
  // without a token count, and the push reports 0.
  EXPECT_EQ(pushes[2].payload["context_tokens"], 0);
}

TEST_F(RunChapterTest, DueForeshadowingIsOrderedByImportanceAndCappedAtThree) {
  // The only node, so the run writes chapter 5, and the resolve chapters 7 and 8 used below lie
  // two and three ahead of it.
  add_node(5);
  domain::ForeshadowingRegistry registry("fs-n1", domain::NovelId("n1"));
  // q1 is low, q2 critical, q3 medium and q4 low, which gives the order 2, 3, 1. The tie between
  // the two low entries goes to the earlier one, and q4 falls to the cap.
  const char* kImportance[] = {"low", "critical", "medium", "low"};
  int index = 0;
  for (const char* importance : kImportance) {
    domain::SubtextLedgerEntry::Fields fields;
    fields.id = "q" + std::to_string(++index);
    fields.chapter = index;
    fields.question = std::string("问") + std::to_string(index);
    fields.suggested_resolve_chapter = 7;
    fields.importance = importance;
    registry.add_subtext_entry(domain::SubtextLedgerEntry(fields));
  }
  domain::SubtextLedgerEntry::Fields late;
  late.id = "late";
  late.chapter = 1;
  late.question = "太远";
  // One chapter too far: from chapter 5 an entry due in 7 is picked and one due in 8 is not. The
  // critical importance matters, because if the entry were let in, it would rank among the three
  // and change the text.
  late.suggested_resolve_chapter = 8;
  late.importance = "critical";
  registry.add_subtext_entry(domain::SubtextLedgerEntry(late));
  foreshadowing_->save(registry);
  idle();

  auto ctx = context(std::make_shared<FakeComposer>("正文"));
  ASSERT_TRUE(BaseStoryPipeline().run_chapter(ctx).success);
  // No context builder is set here, so the foreshadowing block makes up the whole context, its
  // leading line breaks included.
  EXPECT_EQ(
      ctx.context_text,
      "\n\n=== 本章应推进的伏笔 ===\n- 问2（埋于第2章）\n- 问3（埋于第3章）\n- 问1（埋于第1章）");
}

// An error escaping a step becomes a failed result; the saved chapter stays.
TEST_F(RunChapterTest, NothingEscapesTheRun) {
  // Breaks the step that follows the save, so the stored row has to outlive the failure.
  class RaisingVoice final : public BaseStoryPipeline {
   public:
    StepResult step_validate_voice(PipelineContext&) override {
      throw std::runtime_error("声纹库损坏");
    }
  };
  add_node(1);
  auto ctx = context(std::make_shared<FakeComposer>("正文"));
  // A named pipeline rather than a temporary, since its step log is read after the run.
  RaisingVoice pipeline;
  const PipelineResult result = pipeline.run_chapter(ctx);
  EXPECT_FALSE(result.success);
  // The exception's text arrives bare, without a prefix such as the one a failed chapter lookup
  // gets.
  EXPECT_EQ(result.error, "声纹库损坏");
  EXPECT_EQ(result.status_of("save_chapter"), "ok");
  // An empty status means the step never reported: the exception left it before a result could be
  // recorded, which is also why the log ends at save_chapter.
  EXPECT_EQ(result.status_of("validate_voice"), "");
  EXPECT_TRUE(result.audit_snapshot.empty());
  EXPECT_EQ((*row(1))["status"], "completed");
  EXPECT_EQ(pipeline.get_step_log().back().step, "save_chapter");
}

}  // namespace
}  // namespace vellumor::engine::pipeline::testing
