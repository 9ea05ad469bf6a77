/*
 * Runs single steps of the story pipeline and checks what each leaves in the context, in the
 * chapters table and in the progress pushes. Tests that need a real chapter start from written(),
 * which runs the find step before it sets the text; the others fill a bare context with just the
 * collaborators they exercise. Small fakes give fixed answers or throw in place of the services. A
 * failed save fails its step, while trouble in the aftermath or in content validation is recorded
 * and the step still passes.
 */
#include <gtest/gtest.h>
#include <optional>

#include <stdexcept>

#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_fixture.h"
#include "engine/pipeline/tension_answer.h"
#include "engine/runtime/guardrails/policy_validator.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "support/port_stubs.h"
#include "support/scoped_env.h"

namespace vellumor::engine::pipeline::testing {
namespace {

class PipelineStepsTest : public PipelineTest {
 protected:
  // A context at chapter 1 with its text, as the generate step leaves it.
  PipelineContext written(const std::string& content = "雨夜。") {
    add_node(1);
    auto ctx = context();
    // The node has to be saved before this step looks for a chapter to write. EXPECT is used
    // because ASSERT returns without a value and would not compile in a function that returns a
    // context.
    EXPECT_TRUE(BaseStoryPipeline().step_find_next_chapter(ctx).passed);
    ctx.chapter_content = content;
    // Counted in code points, not bytes: the default text gives 3, which just meets the fixture's
    // target of 3.
    ctx.word_count = static_cast<int>(text::code_point_length(content));
    return ctx;
  }
};

// Gives the same score map for every chapter, so a test picks the similarity and the drift alert
// itself.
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

// Gives the same answer to every request and records the request, so a test can check both what
// the step asked and what it made of the answer.
class FixedInvoker final : public AutopilotHelperInvoker {
 public:
  explicit FixedInvoker(std::string answer) : answer_(std::move(answer)) {}
  std::string invoke_text(const AutopilotHelperRequest& request) override {
    requests.push_back(request);
    return answer_;
  }
  std::vector<AutopilotHelperRequest> requests;

 private:
  std::string answer_;
};

// Fault: a queued save counted as done although the writer could still fail.
TEST_F(PipelineStepsTest, AWriterErrorFailsTheSave) {
  auto ctx = written();
  // The error arises on the writer's side, after the save has been queued. The step can report its
  // text only if it waits for the writer's outcome.
  queue().register_handler("upsert_chapter",
                           [](const nlohmann::json&) { throw std::runtime_error("disk full"); });
  const StepResult result = BaseStoryPipeline().step_save_chapter(ctx);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.message, "章节保存失败: disk full");
  EXPECT_FALSE(ctx.chapter_saved);
  // row() first waits until the queue is idle, so a missing row here is not just one that is still
  // on its way.
  EXPECT_FALSE(row(1));
}

// The writer's chapter handler only logs a refused row (here: a novel that no
// longer exists); the read-back catches it.
TEST_F(PipelineStepsTest, ARowTheWriterRefusedFailsTheSave) {
  auto ctx = written();
  // Changed after written(), so the find step still works on n1 and the save alone meets the
  // unknown novel.
  ctx.novel_id = "ghost";
  const StepResult result = BaseStoryPipeline().step_save_chapter(ctx);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.message, "章节保存失败: 写入未落盘");
}

TEST_F(PipelineStepsTest, WithoutAQueueTheRepositorySavesTheChapter) {
  auto ctx = written("第一段。");
  // A fresh queue without a running writer; on the context it takes the place of the fixture's
  // working one, and the step turns to the repository. The context holds a plain pointer, so the
  // queue must outlive the step.
  persistence::PersistenceQueue no_channel;
  ctx.persistence_queue = &no_channel;
  ASSERT_TRUE(BaseStoryPipeline().step_save_chapter(ctx).passed);
  EXPECT_EQ(ctx.save_method, "repository");
  const auto stored = row(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "completed");
  EXPECT_EQ((*stored)["content"], "第一段。");
  // The row carries the same id as the story node that add_node saved.
  EXPECT_EQ((*stored)["id"], "chapter-n1-chapter-1");
}

// Fault: the save replaced an earlier text without keeping it. The one text
// the pipeline takes up again is its own unfinished chapter; that too stays
// restorable from the chapter's drafts.
TEST_F(PipelineStepsTest, TheEarlierTextOfARewrittenChapterIsKeptAsADraft) {
  // The row must be there before written() is called, because its find step is what loads the
  // earlier text into the context.
  add_row(1, "  前次未写完的稿  ", "draft", true);
  auto ctx = written("机器的新稿。");
  // The spaces around the stored text are trimmed on loading, and the trimmed form is what the
  // draft below holds.
  EXPECT_EQ(ctx.existing_content, "前次未写完的稿");
  ASSERT_TRUE(BaseStoryPipeline().step_save_chapter(ctx).passed);
  const auto drafts = drafts_->list_drafts("n1", 1);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].content, "前次未写完的稿");
  EXPECT_EQ(drafts[0].source, "autopilot_rewrite");
  EXPECT_EQ((*row(1))["content"], "机器的新稿。");
  EXPECT_EQ((*row(1))["autopilot_draft"], 0)
      << "a completed chapter is no longer a draft to take up";
}

TEST_F(PipelineStepsTest, WithoutAnInjectedStoreTheEarlierTextIsStillKept) {
  // Without an injected draft store the save overwrote the author's text and
  // only logged a warning.
  ScopedEnv env;
  // Points the data directory at this test's own folder and drops the remembered path, so that the
  // fallback store can open the same file as the fixture.
  env.set("VELLUMOR_PROD_DATA_DIR", (dir_.path() / "data").string());
  paths::reset_data_dir_for_test();
  // The fallback store uses the process's database handle, which keeps the
  // first path it was opened with; ctest runs every test in its own process.
  if (!std::filesystem::equivalent(persistence::get_database().db_path(), db_path())) {
    // GTEST_SKIP returns from the test, so the reset at its end would not run and has to be done
    // here first.
    paths::reset_data_dir_for_test();
    GTEST_SKIP() << "the process database belongs to an earlier test; run this test alone";
  }
  add_row(1, "前次未写完的稿", "draft", true);
  auto ctx = written("机器的新稿。");
  // Just the context loses its store. The fixture's drafts_ still reads the same file and so sees
  // what the fallback store wrote.
  ctx.chapter_draft_store = nullptr;
  ASSERT_TRUE(BaseStoryPipeline().step_save_chapter(ctx).passed);
  const auto drafts = drafts_->list_drafts("n1", 1);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].content, "前次未写完的稿");
  EXPECT_EQ(drafts[0].source, "autopilot_rewrite");
  EXPECT_EQ((*row(1))["content"], "机器的新稿。");
  paths::reset_data_dir_for_test();
}

TEST_F(PipelineStepsTest, OnlyASimilarityBelowTheThresholdCallsTheRewriteHook) {
  struct Case {
    Json similarity;
    bool drift;
    bool rewrite;
  };
  // With a drift alert, 0.68 does not call the hook and 0.67 does. A null similarity does not call
  // it either, and 0.5 without an alert shows that a low figure alone is not enough.
  const Case kCases[] = {
      {0.68, true, false}, {0.67, true, true}, {nullptr, true, false}, {0.5, false, false}};
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.similarity.dump() + (test_case.drift ? " drift" : ""));
    PipelineContext ctx;
    ctx.chapter_content = "原文";
    ctx.voice_drift_service =
        std::make_shared<FixedVoice>(Json{{"similarity_score", test_case.similarity},
                                          {"drift_alert", test_case.drift},
                                          {"mode", "statistics"}});
    EXPECT_TRUE(BaseStoryPipeline().step_validate_voice(ctx).passed);
    EXPECT_EQ(ctx.rewrite_applied, test_case.rewrite);
    EXPECT_EQ(ctx.rewrite_attempts, test_case.rewrite ? 1 : 0);
    // The hook of the plain base pipeline leaves the text as it is, so the attempt shows only in
    // the flag and the counter.
    EXPECT_EQ(ctx.chapter_content, "原文");
  }
}

TEST_F(PipelineStepsTest, TheModelsTensionAnswerBecomesAScore) {
  struct Case {
    const char* answer;
    std::optional<double> tension;  // nullopt: the chapter stays unscored
  };
  // Fault: an over-long digit run must not overflow the conversion. An
  // answer without a figure leaves the chapter unscored, never at 50.
  const Case kCases[] = {{"8分", 80},
                         {"12", 100},
                         {"0", 0},
                         {"无法判断", std::nullopt},
                         {"99999999999999999999", 100},
                         {"张力：٧", 70},
                         {"３分", 30}};
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.answer);
    PipelineContext ctx;
    ctx.novel_id = "n1";
    ctx.chapter_number = 4;
    ctx.chapter_content = std::string(3000, 'a');
    ctx.llm_service = std::make_shared<llm::MockProvider>();
    // The tension must be empty for the model's answer to be used; a value above zero is kept, as
    // the next test shows.
    ctx.tension_composite = std::nullopt;
    auto invoker = std::make_shared<FixedInvoker>(test_case.answer);
    // The factory returns the invoker that the test also holds, so its recorded requests can be
    // read after the step.
    ctx.autopilot_factories.helper_invoker = [invoker](auto) { return invoker; };
    EXPECT_TRUE(BaseStoryPipeline().step_score_tension(ctx).passed);
    EXPECT_EQ(ctx.tension_composite, test_case.tension);
    ASSERT_EQ(invoker->requests.size(), 1u);
    EXPECT_EQ(invoker->requests[0].operation, "autopilot.tension.score");
    EXPECT_EQ(invoker->requests[0].node_key, "tension-scoring");
    // Of the 3000 characters 2000 are sent. The text is ASCII, so the byte size equals the number
    // of characters.
    EXPECT_EQ(invoker->requests[0].explicit_variables["content"].get<std::string>().size(), 2000u);
    EXPECT_EQ(invoker->requests[0].config.dump(), R"({"max_tokens":10,"temperature":0.3})");
  }
  EXPECT_EQ(tension_from_answer("没有数字"), std::nullopt);
}

TEST_F(PipelineStepsTest, AnAftermathTensionAboveZeroIsKept) {
  PipelineContext ctx;
  ctx.chapter_content = "正文";
  ctx.llm_service = std::make_shared<llm::MockProvider>();
  ctx.tension_composite = 73.9;
  EXPECT_TRUE(BaseStoryPipeline().step_score_tension(ctx).passed);
  // Compared exactly: the value is neither rounded nor replaced, although a model service is
  // present.
  EXPECT_EQ(ctx.tension_composite, 73.9);
  // Without a model service and an after-chapter tension the tension stays absent.
  PipelineContext bare;
  bare.chapter_content = "正文";
  BaseStoryPipeline().step_score_tension(bare);
  EXPECT_FALSE(bare.tension_composite);
}

TEST_F(PipelineStepsTest, AFailingAftermathPushesItsFailureAndPasses) {
  class Raising final : public application::ports::ChapterAftermathPipeline {
   public:
    Json run_after_chapter_saved(const std::string&, int, const std::string&,
                                 const Json*) override {
      throw std::runtime_error("向量库离线");
    }
  };
  PipelineContext ctx;
  ctx.chapter_number = 3;
  ctx.aftermath_pipeline = std::make_shared<Raising>();
  // This context does not come from context(), so it needs its own sink into pushes, which
  // substeps() joins with commas.
  ctx.writing_progress_sink = [this](const std::string& substep, const std::string& label,
                                     const Json& payload) {
    pushes.push_back({substep, label, payload});
  };
  EXPECT_TRUE(BaseStoryPipeline().step_run_post_commit(ctx).passed);
  // The start is pushed before the aftermath is called, so its failure is the second push, at
  // index 1.
  EXPECT_EQ(substeps(), "chapter_aftermath,chapter_aftermath_failed");
  EXPECT_EQ(pushes[1].payload["aftermath_live_status"], "failed");
  EXPECT_EQ(pushes[1].payload["story_pipeline_wave_index"], 8);
}

TEST_F(PipelineStepsTest, ASyncWithoutAnExtractedBundleIsNotReportedAsDone) {
  class Answering final : public application::ports::ChapterAftermathPipeline {
   public:
    explicit Answering(Json answer) : answer_(std::move(answer)) {}
    Json run_after_chapter_saved(const std::string&, int, const std::string&,
                                 const Json*) override {
      return answer_;
    }

   private:
    Json answer_;
  };
  struct Case {
    const char* name;
    Json answer;
    bool expected;
  };
  // A reported sync is refused only when bundle_extracted is explicitly false; an answer without
  // that flag is taken as it stands.
  const Case kCases[] = {
      {"extracted", {{"narrative_sync_ok", true}, {"bundle_extracted", true}}, true},
      {"nothing extracted", {{"narrative_sync_ok", true}, {"bundle_extracted", false}}, false},
      {"no such flag", {{"narrative_sync_ok", true}}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PipelineContext ctx;
    ctx.chapter_number = 3;
    ctx.aftermath_pipeline = std::make_shared<Answering>(c.answer);
    EXPECT_TRUE(BaseStoryPipeline().step_run_post_commit(ctx).passed);
    EXPECT_EQ(ctx.narrative_sync_ok, c.expected);
  }
}

TEST_F(PipelineStepsTest, AFailedValidationStillPasses) {
  std::string templated;
  // Builds ten identical paragraphs of stock connecting phrases, with a blank line between them,
  // as text that the validator marks down.
  for (int idx = 0; idx < 10; ++idx)
    templated += (idx ? "\n\n" : "") + std::string("首先天色渐暗，其次雾气弥漫，最后一片寂静。");
  auto ctx = written(templated);
  ctx.outline.clear();
  ctx.policy_validator = std::make_shared<guardrails::PolicyValidator>();
  const StepResult result = BaseStoryPipeline().step_validate_content(ctx);
  EXPECT_TRUE(result.passed);
  EXPECT_FALSE(ctx.validation_passed);
  EXPECT_EQ(ctx.validation_dimensions.size(), 6u);
  // rfind from position 0 tests just the start of the message, so the score itself is not pinned.
  EXPECT_EQ(result.message.rfind("验证未通过 (score=", 0), 0u);
}

}  // namespace
}  // namespace vellumor::engine::pipeline::testing
