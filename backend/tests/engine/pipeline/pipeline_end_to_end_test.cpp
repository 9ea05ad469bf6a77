// One chapter run end to end on a real database file with its writer, the
// prose streamed by a real model service from the fake model server (through
// a stand-in for the autopilot's orchestrator), the emotion ledger updated by
// the real memory orchestrator into the head checkpoint.

#include <gtest/gtest.h>

#include "application/ai/invocation/contracts/autopilot_contracts.h"
#include "application/ai/invocation/fake_variable_hub.h"
#include "application/chapter_craft/services/context/context_builder.h"
#include "engine/infrastructure/checkpoint_store.h"
#include "engine/infrastructure/memory_orchestrator.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/pipeline_fixture.h"
#include "engine/runtime/checkpoint_manager.h"
#include "engine/runtime/guardrails/policy_validator.h"
#include "infrastructure/llm/provider_test_support.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"

namespace vellumor::engine::pipeline::testing {
namespace {

using namespace llm::test;

// Streams the model's answer under the direct policy, as the orchestrator
// does once the session's prompt is compiled.
class StreamingOrchestrator final : public AutopilotInvocationOrchestrator {
 public:
  explicit StreamingOrchestrator(std::shared_ptr<domain::LLMService> llm) : llm_(std::move(llm)) {}
  // Hands back a session whose prompt already counts as compiled, so no prompt template is
  // rendered here.
  domain::InvocationResult prepare(const AutopilotInvocationIntent&) override {
    domain::InvocationResult result;
    result.session.id = "session-e2e";
    result.session.status = domain::InvocationSessionStatus::kPromptCompiled;
    return result;
  }
  AutopilotInvocationOutcome complete_prepared(const AutopilotInvocationIntent&,
                                               domain::InvocationResult&) override {
    // A composer that asked for the whole answer at once would get this exception and no text.
    throw std::logic_error("this fake only streams");
  }
  // Passes each piece on together with the whole text so far. When on_chunk returns false the
  // model's stream is told to stop, and the outcome then carries an empty string, not the part
  // received.
  AutopilotInvocationOutcome generate_prepared_streaming(
      const AutopilotInvocationIntent& intent, domain::InvocationResult& prepared,
      const domain::GenerationConfig& config, const InvocationChunkCallback& on_chunk) override {
    std::string accumulated;
    // Kept outside the callback because the return value of stream_generate is not looked at: this
    // flag is how the code after the call learns that the stream was cut short.
    bool stopped = false;
    llm_->stream_generate(
        domain::Prompt("写正文", intent.explicit_variables["chapter_outline"].get<std::string>()),
        config, [&](std::string_view piece) {
          accumulated.append(piece);
          stopped = !on_chunk(piece, accumulated);
          return !stopped;
        });
    return {stopped ? "" : accumulated, prepared.session.id};
  }

 private:
  std::shared_ptr<domain::LLMService> llm_;
};

// Adds to the database fixture what a run with a real provider needs: the streaming bus, the
// prompt library on the same database, and a model service set up to talk to the fake server.
class PipelineEndToEndTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    runtime::init_streaming_bus();
    // The manager comes before the registry, which is given a plain pointer to it. The packages
    // are read from the source tree, so the test uses the prompts kept there.
    prompts_manager_ = std::make_unique<infrastructure::prompts::PromptManager>(
        db_.get(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages");
    prompts_ = std::make_unique<infrastructure::prompts::PromptRegistry>(prompts_manager_.get(),
                                                                         nullptr, 300);
    llm::Settings settings = settings_for(server_);
    // Makes the provider call the chat completions route, the one the test scripts replies for.
    settings.use_legacy_chat_completions = true;
    model_ = std::make_shared<llm::OpenAIProvider>(settings);
  }
  void TearDown() override {
    runtime::reset_streaming_bus_for_test();
    // Takes things down in the reverse order of SetUp: the registry points at the manager and the
    // manager at the database, so each goes before what it points at.
    prompts_.reset();
    prompts_manager_.reset();
    PipelineTest::TearDown();
  }

  FakeModelServer server_;
  FakeVariableHub hub_;
  std::shared_ptr<domain::LLMService> model_;
  std::unique_ptr<infrastructure::prompts::PromptManager> prompts_manager_;
  std::unique_ptr<infrastructure::prompts::PromptRegistry> prompts_;
};

TEST_F(PipelineEndToEndTest, AChapterIsStreamedStoredCheckedAndLedgered) {
  add_node(1);
  CheckpointManager checkpoints(std::make_shared<CheckpointStore>(*db_));
  // The head checkpoint has to exist before the run, because the emotion ledger is written into
  // its row. Its id is kept to read that row back at the end.
  const std::string head =
      checkpoints.on_chapter_completed("n1", 0, Json::object(), Json::object(), Json::object(), {});
  std::string paragraph;
  // One ideograph takes three bytes in UTF-8, so it is appended as a string; the string
  // constructor that repeats a char could not build this.
  for (int idx = 0; idx < 40; ++idx) paragraph += "风";
  // The thinking block is a piece of its own, so its absence from the expected chapter shows that
  // it is filtered out of the stream.
  const std::vector<std::string> pieces = {"<think>先想一想</think>", paragraph + "。\n",
                                           paragraph + "，", paragraph + "。"};
  // The first reply streams the chapter; the second is a plain JSON answer holding the wound that
  // the ledger check at the end looks for.
  server_.on("POST", "/v1/chat/completions",
             {Reply::sse(wire::chat_stream(pieces)),
              Reply::json(wire::chat_answer(
                  Json{{"wounds", {{{"description", "断剑"}, {"severity", 0.4}}}}}.dump()))});

  auto ctx = context();
  ctx.llm_service = model_;
  ctx.auto_approve_mode = true;
  ctx.policy_validator = std::make_shared<guardrails::PolicyValidator>();
  MemoryOrchestratorParts parts;
  parts.handle = ConnectionHandle(*db_);
  parts.llm_service = model_;
  parts.prompts = prompts_.get();
  ctx.memory_orchestrator = std::make_shared<MemoryOrchestratorImpl>(parts);
  // The composer below gets an empty factory of its own, so the orchestrator comes from this one
  // on the context.
  ctx.autopilot_factories.orchestrator = [](std::shared_ptr<domain::LLMService> llm) {
    return std::make_shared<StreamingOrchestrator>(std::move(llm));
  };
  // The default composer, publishing its contract into this test's library.
  const application::invocation::ContractStores stores{
      .db = db_.get(), .hub = &hub_, .registry = prompts_.get(), .manager = prompts_manager_.get()};
  // The contract stores are captured by value, but the pointers in them still lead to the
  // fixture's objects, which live until TearDown. Values written to the hub go to the same hub_
  // that the stores name.
  ctx.prose_composer = std::make_shared<ChapterProseInvocationComposer>(
      ChapterProseInvocationComposer::OrchestratorFactory{},
      [stores] { application::invocation::ensure_autopilot_chapter_prose_contract(stores); },
      [this](const application::invocation::HubValueWrite& write) { hub_.set_value(write); });
  // The chapter engine's context builder behind the pipeline's context port.
  application::chapter_craft::ContextBuilderCollaborators builder_parts;
  builder_parts.registry = prompts_.get();
  builder_parts.story_node_repository = nodes_;
  ctx.context_builder = application::chapter_craft::make_context_builder(builder_parts);
  // The run fills ctx as it goes, so the checks below read both the returned result and the
  // context.
  const PipelineResult result = BaseStoryPipeline().run_chapter(ctx);

  ASSERT_TRUE(result.success) << result.error.value_or("");
  // The pieces are joined with nothing between them, and the line break inside the first
  // paragraph's piece is kept.
  const std::string chapter = paragraph + "。\n" + paragraph + "，" + paragraph + "。";
  EXPECT_EQ(result.content, chapter);
  const auto stored = row(1);
  EXPECT_EQ((*stored)["content"], chapter);
  EXPECT_EQ((*stored)["status"], "completed");
  // Three paragraphs of 40 ideographs make 120, while the text itself has 124 code points.
  EXPECT_EQ((*stored)["word_count"], 120);
  // The context came through the builder: the sandglass leads it.
  EXPECT_NE(ctx.context_text.find("=== ⏳生命周期行为准则(SANDGLASS) ===\n"), std::string::npos)
      << ctx.context_text;
  EXPECT_NE(ctx.context_text.find("全局进度：第 1 章 / 约 "), std::string::npos)
      << ctx.context_text;  // the ideographs, without the punctuation and line break
  // The default composer built its orchestrator once, kept on the context.
  EXPECT_NE(ctx.autopilot_orchestrator, nullptr);

  const std::vector<std::string> kAuditKeys = {
      "drift_alert",       "similarity_score",  "narrative_sync_ok",   "vector_stored",
      "foreshadow_stored", "triples_extracted", "causal_edges_stored", "character_mutations_stored",
      "debt_updated",      "validation_score",  "validation_passed",   "tension_asked"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.audit_snapshot.items()) keys.push_back(key);
  // Comparing the keys as a list pins their order as well as their names, so an added, missing or
  // moved key fails here.
  EXPECT_EQ(keys, kAuditKeys);
  EXPECT_EQ(result.audit_snapshot["validation_score"], ctx.validation_score);

  // The user interface's stream reads the last whole-chapter snapshot.
  const runtime::ChunkBatch batch = runtime::streaming_bus().get_chunks_batch("n1");
  // The content is optional, and reading an empty one below would be undefined, so the test stops
  // here if there is none.
  ASSERT_TRUE(batch.content);
  EXPECT_EQ(*batch.content, chapter);

  EXPECT_TRUE(ctx.emotion_ledger_updated);
  // Read straight from the table, so the check covers what was stored and not just the flag on the
  // context.
  const auto ledger = db_->fetch_one("SELECT emotion_ledger FROM checkpoints WHERE id = ?",
                                     nlohmann::json::array({head}));
  EXPECT_NE((*ledger)["emotion_ledger"].get<std::string>().find("断剑"), std::string::npos);
}

}  // namespace
}  // namespace vellumor::engine::pipeline::testing
