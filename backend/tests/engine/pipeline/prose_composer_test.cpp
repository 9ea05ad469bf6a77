/*
 * Runs ChapterProseInvocationComposer against fakes and checks the request it builds, the Variable
 * Hub writes that come before the session, and how a call ends on review, completion, stop or
 * error. Control goes from compose() through Host to FakeOrchestrator, whose prepare() records the
 * intent and returns the status that decides whether streaming follows. The recorded intents and
 * call counts live in the fake, so tests keep its shared pointer and read them after the call. The
 * GenerateStepTest cases then run a whole pipeline, with that composer or a FakeComposer, to check
 * what the generate step reports, pushes and leaves unstored.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/ai/invocation/variable_hub_port.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_fixture.h"
#include "engine/pipeline/prose_composer.h"

namespace vellumor::engine::pipeline::testing {
namespace {

// An orchestrator that pauses under a reviewing policy, as the invocation
// layer does, and otherwise streams `chunks` to the callback.
class FakeOrchestrator final : public AutopilotInvocationOrchestrator {
 public:
  explicit FakeOrchestrator(std::vector<std::string> chunks = {}) : chunks_(std::move(chunks)) {}
  domain::InvocationResult prepare(const AutopilotInvocationIntent& intent) override {
    intents.push_back(intent);
    domain::InvocationResult result;
    result.session.id = "session-7";
    // The status follows the policy alone: kDirect gives a compiled prompt that can be streamed
    // from, and another policy leaves the session waiting. That is how the auto_approve flag of
    // request() becomes visible in a result.
    result.session.status = intent.policy_hint == domain::InvocationPolicy::kDirect
                                ? domain::InvocationSessionStatus::kPromptCompiled
                                : domain::InvocationSessionStatus::kAwaitingPreCallReview;
    return result;
  }
  AutopilotInvocationOutcome complete_prepared(const AutopilotInvocationIntent&,
                                               domain::InvocationResult&) override {
    // Throwing makes a composer that takes the non-streaming route fail loudly instead of
    // returning an empty outcome.
    throw std::logic_error("this fake only streams");
  }
  AutopilotInvocationOutcome generate_prepared_streaming(
      const AutopilotInvocationIntent&, domain::InvocationResult& prepared,
      const domain::GenerationConfig& config, const InvocationChunkCallback& on_chunk) override {
    ++generate_calls;
    // Kept because the token limit reaches the model call through this config argument, apart from
    // the copy in the intent's own config.
    max_tokens = config.max_tokens;
    std::string accumulated;
    for (const auto& chunk : chunks_) {
      accumulated += chunk;
      // A false answer from the callback means stop: the text gathered so far is dropped, and the
      // outcome carries empty content with the session id.
      if (!on_chunk(chunk, accumulated)) return {"", prepared.session.id};
    }
    return {accumulated, prepared.session.id};
  }
  std::vector<AutopilotInvocationIntent> intents;
  int generate_calls = 0;
  int max_tokens = 0;

 private:
  std::vector<std::string> chunks_;
};

// Hands out the orchestrator the test also holds, so what the composer does through the host can
// be read from the test's own pointer.
class Host final : public AutopilotHost {
 public:
  explicit Host(std::shared_ptr<FakeOrchestrator> orchestrator)
      : orchestrator_(std::move(orchestrator)) {}
  std::shared_ptr<AutopilotInvocationOrchestrator> get_or_create_autopilot_orchestrator() override {
    return orchestrator_;
  }

 private:
  std::shared_ptr<FakeOrchestrator> orchestrator_;
};

// The Hub values the composer wrote, by key.
using HubWrites = std::map<std::string, application::invocation::HubValueWrite>;

// Builds a composer whose hub writer stores into `hub`, or drops the writes when it is null. The
// pointer itself is captured, so the map must outlive the composer. A second write to a key
// replaces the first, so the map's size counts distinct keys.
ChapterProseInvocationComposer composer(HubWrites* hub = nullptr) {
  return ChapterProseInvocationComposer(
      {}, [] {},
      [hub](const application::invocation::HubValueWrite& write) {
        if (hub) (*hub)[write.key] = write;
      });
}

// Gives the inputs the tests share: chapter 3 of n1 with a previous summary, but with no previous
// ending and no target word count set. Tests that need those set them on the returned request.
ProseCompositionRequest request(std::shared_ptr<FakeOrchestrator> orchestrator, bool auto_approve) {
  ProseCompositionRequest out;
  out.novel_id = "n1";
  out.chapter_number = 3;
  out.outline = "一、开篇切入点：雨夜";
  out.auto_approve_mode = auto_approve;
  out.metadata = {{"previous_summary", "上回"}};
  out.host = std::make_shared<Host>(std::move(orchestrator));
  return out;
}

TEST(ProseComposerTest, WithoutAutoApproveTheSessionWaitsWithoutAModelCall) {
  // This chunk could reach the result only through the streaming call, which must not happen here.
  auto orchestrator = std::make_shared<FakeOrchestrator>(std::vector<std::string>{"不该出现"});
  const ProseCompositionResult result = composer().compose(request(orchestrator, false));
  EXPECT_TRUE(result.awaiting_review);
  EXPECT_EQ(result.session_id, "session-7");
  EXPECT_EQ(orchestrator->generate_calls, 0);
  const AutopilotInvocationIntent& intent = orchestrator->intents.at(0);
  EXPECT_EQ(intent.policy_hint, domain::InvocationPolicy::kAutopilotPause);
  EXPECT_EQ(intent.operation, "autopilot.chapter.prose");
  EXPECT_EQ(intent.node_key, "chapter-prose-generation");
  EXPECT_EQ(intent.continuation_handler_key, "autopilot_prose_generation");
  // Comparing the dumped text pins the key order as well as the values, so adding or moving a key
  // in the intent breaks this check.
  EXPECT_EQ(intent.context.dump(), R"({"novel_id":"n1","chapter_number":3,"beat_index":0})");
  EXPECT_EQ(intent.config.dump(), R"({"max_tokens":16000,"temperature":0.85})");
}

TEST(ProseComposerTest, TheFourVariablesAreAllTheInvocationReceives) {
  auto orchestrator = std::make_shared<FakeOrchestrator>(std::vector<std::string>{"正文"});
  auto req = request(orchestrator, true);
  // Zero counts as no target: the variables below carry 2500 in its place. The previous ending,
  // which is not set either, is passed as an empty string rather than left out.
  req.target_words = 0;
  // Set so that the exact dump below shows the context text does not slip in among the variables.
  req.context_text = "不传";
  const ProseCompositionResult result = composer().compose(req);
  EXPECT_EQ(result.content, "正文");
  EXPECT_EQ(orchestrator->max_tokens, 16000);
  EXPECT_EQ(
      orchestrator->intents.at(0).explicit_variables.dump(),
      R"({"target_words":2500,"chapter_outline":"一、开篇切入点：雨夜","previous_summary":"上回","previous_ending":""})");
}

// Fault: a chapter waiting for review was rendered again from the Variable Hub
// when the author let it run, and the Hub knew none of its inputs: the prompt
// asked for the bindings' 2500 characters whatever the book's length, and
// lost its outline.
TEST(ProseComposerTest, TheInputsAreInTheHubUnderTheChapterBeforeTheSessionOpens) {
  auto orchestrator = std::make_shared<FakeOrchestrator>();
  auto req = request(orchestrator, false);
  req.target_words = 1000;
  req.metadata["previous_ending"] = "门开了。";
  HubWrites hub;
  ASSERT_TRUE(composer(&hub).compose(req).awaiting_review);
  // Values are compared as dumped JSON, hence the quotes inside the raw strings, while the word
  // count 1000 stays a bare number.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"chapter.target_words", "1000"},
      {"chapter.outline", R"("一、开篇切入点：雨夜")"},
      {"chapter.previous.summary", R"("上回")"},
      {"chapter.previous.ending", R"("门开了。")"}};
  // The size check catches an extra key, which the loop over the expected ones would not notice.
  ASSERT_EQ(hub.size(), expected.size());
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(hub.at(key).value.dump(), value);
    EXPECT_EQ(hub.at(key).context_key, "novel_id:n1|chapter_number:3");
    EXPECT_EQ(hub.at(key).scope, "chapter");
  }
  EXPECT_EQ(orchestrator->intents.at(0).explicit_variables["target_words"], 1000);
}

TEST(ProseComposerTest, AHubThatCannotBeWrittenFailsTheCallBeforeASessionOpens) {
  auto orchestrator = std::make_shared<FakeOrchestrator>();
  // The writer throws on its first call, and the empty intent list then shows that the hub is
  // written before prepare(). Writing it afterwards would leave an intent behind.
  ChapterProseInvocationComposer failing(
      {}, [] {},
      [](const application::invocation::HubValueWrite&) {
        throw application::invocation::VariableHubUnavailableError("测试");
      });
  EXPECT_THROW(failing.compose(request(orchestrator, false)), std::runtime_error);
  EXPECT_TRUE(orchestrator->intents.empty());
}

TEST(ProseComposerTest, AStopEndsWithEmptyContent) {
  auto orchestrator =
      std::make_shared<FakeOrchestrator>(std::vector<std::string>{"一", "二", "三"});
  auto req = request(orchestrator, true);
  std::vector<std::string> seen;
  // The sink receives the accumulated text, not the single chunk, so the second entry is 一二 and
  // not 二.
  req.stream_sink = [&seen](const std::string& text) { seen.push_back(text); };
  // The stop depends on the number of texts seen, not on time. After 一 the count is 1 and
  // streaming goes on; after 一二 it is 2, and 三 never reaches the sink.
  req.stop_checker = [&seen] { return seen.size() == 2; };
  const ProseCompositionResult result = composer().compose(req);
  EXPECT_EQ(result.content, "");
  EXPECT_EQ(result.session_id, "session-7");
  EXPECT_EQ(seen, (std::vector<std::string>{"一", "一二"}));
}

TEST(ProseComposerTest, WithoutHostOrFactoryTheOrchestratorIsUnavailable) {
  auto req = request(nullptr, true);
  // Removes the Host that request() built around the null orchestrator, so the composer has no
  // host to ask at all.
  req.host = nullptr;
  EXPECT_THROW(composer().compose(req), std::runtime_error);
}

class GenerateStepTest : public PipelineTest {
 protected:
  // Counts the snapshots the step publishes.
  class CountingPipeline final : public BaseStoryPipeline {
   public:
    // Stores the text without calling the base method, so a snapshot goes no further than this
    // vector.
    void push_streaming_snapshot(const std::string&, const std::string& content) override {
      snapshots.push_back(content);
    }
    double stream_push_interval() const override { return interval; }
    std::vector<std::string> snapshots;
    double interval = STREAM_PUSH_INTERVAL;
  };
};

TEST_F(GenerateStepTest, AReviewedChapterFailsAsAwaitingReviewAndIsNotSaved) {
  add_node(1);
  auto orchestrator = std::make_shared<FakeOrchestrator>(std::vector<std::string>{"正文"});
  auto ctx = context(std::make_shared<ChapterProseInvocationComposer>(composer()));
  ctx.inject(kAutopilotHostDependency, std::make_shared<Host>(orchestrator));
  const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
  EXPECT_EQ(result.error, "awaiting_ai_review");
  EXPECT_EQ(ctx.metadata["awaiting_ai_review"], true);
  EXPECT_EQ(ctx.metadata["active_invocation_session_id"], "session-7");
  EXPECT_EQ(orchestrator->generate_calls, 0);
  EXPECT_FALSE(row(1));
}

// Fault: the keyless mock's JSON answer (or a stray model's) was stored as a
// chapter.
TEST_F(GenerateStepTest, AnAnswerThatIsNoProseIsNeverStored) {
  // Four shapes of unusable answer: a JSON object, a JSON array, reasoning with no text after it,
  // and blank space.
  const char* kAnswers[] = {R"({"content": "模拟"})", "[1, 2]", "<think>只有推理</think>", "  \n"};
  int number = 0;
  for (const char* answer : kAnswers) {
    SCOPED_TRACE(answer);
    add_node(++number);
    auto ctx = context(std::make_shared<FakeComposer>(answer));
    const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);
    EXPECT_EQ(result.error, "章节正文生成失败：Composer 未产出有效正文");
    EXPECT_FALSE(row(number));
    // Closes this chapter so that the next answer is tried on the next number. Without it the run
    // would pick chapter 1 again, and the row check would look at the wrong chapter.
    add_row(number, "旧", "completed");
  }
}

TEST_F(GenerateStepTest, AComposerErrorFailsTheStep) {
  add_node(1);
  auto composer = std::make_shared<FakeComposer>("正文");
  composer->throws = "模型超时";
  auto ctx = context(composer);
  // The exception's text must survive behind the step's own prefix, so the reason stays readable
  // in the result.
  EXPECT_EQ(BaseStoryPipeline().run_chapter(ctx).error, "整章正文生成失败: 模型超时");
}

// Fault: every chunk copied the whole text into a snapshot and a progress
// push, quadratic in the chapter's length.
TEST_F(GenerateStepTest, StreamedChunksArePushedAtMostPerInterval) {
  add_node(1);
  // 24000 one-byte characters in 2000 pieces give 12 bytes a piece, so the first snapshot must
  // equal the first 12 bytes. With ASCII no cut can fall inside a character.
  const std::string chapter(8000 * 3, 'x');
  auto ctx = context(std::make_shared<FakeComposer>(chapter, 2000));
  CountingPipeline pipeline;
  // An interval longer than the run: however slow the machine, the first
  // piece goes out at once, the rest waits for the stream's last push, and
  // the cleaned chapter closes.
  pipeline.interval = 3600;
  ASSERT_TRUE(pipeline.run_chapter(ctx).success);
  ASSERT_EQ(pipeline.snapshots.size(), 3u);
  EXPECT_EQ(pipeline.snapshots.front(), chapter.substr(0, chapter.size() / 2000));
  EXPECT_EQ(pipeline.snapshots.back(), chapter);
  std::size_t calling = 0;
  for (const auto& push : pushes) calling += push.substep == "llm_calling" ? 1 : 0;
  // The progress pushes keep to the same limit: one push a piece would give 2000 of them here.
  EXPECT_LE(calling, 3u);
}

}  // namespace
}  // namespace vellumor::engine::pipeline::testing
