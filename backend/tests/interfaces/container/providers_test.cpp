#include "interfaces/container/providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "application/indexing/triple_indexing_service.h"
#include "application/knowledge/knowledge_service.h"
#include "application/knowledge/triple_semantic_search.h"
#include "application/novels/chapter_service.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "application/planning/setup/setup_services.h"
#include "application/ports/analysis_services.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/generation_services.h"
#include "application/ports/narrative_state_services.h"
#include "domain/consistency/consistency_checker.h"
#include "domain/ports/embedding_service.h"
#include "domain/ports/llm_service.h"
#include "domain/ports/vector_store.h"
#include "domain/storyline/storyline_manager.h"
#include "engine/runtime/guardrails/quality_guardrail.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/runtime/resources/resource_manager.h"
#include "infrastructure/runtime/tasks/background_task_service.h"
#include "interfaces/composition/backend_services.h"
#include "interfaces/container/providers/provider_support.h"
#include "support/logging/log_capture.h"
#include "support/null_vector_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::interfaces::providers {
namespace {

// A data folder for the suite and a fresh container for every test. The
// folder outlives each test: the process's database handle keeps the path it
// was first opened at, and a background task queued by one test (a chapter's
// voice scoring) may still write after that test ends.
class ProvidersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }
  void SetUp() override {
    env_.set("VELLUMOR_PROD_DATA_DIR", (suite_dir_->path() / "data").string())
        .set("VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES", "1")
        .set("VECTOR_STORE_ENABLED", std::nullopt);
    paths::reset_data_dir_for_test();
    reset_container();
  }
  void TearDown() override {
    reset_container();
    paths::reset_data_dir_for_test();
  }

  static inline TempDir* suite_dir_ = nullptr;
  ScopedEnv env_;
};

TEST_F(ProvidersTest, CachedProvidersKeepOneObjectAndTheOthersBuildPerCall) {
  EXPECT_EQ(get_confluence_point_repository(), get_confluence_point_repository());
  EXPECT_EQ(get_background_task_service(), get_background_task_service());
  EXPECT_EQ(get_llm_service(), get_llm_service());
  EXPECT_EQ(get_llm_control_service(), get_llm_control_service());
  EXPECT_EQ(get_llm_provider_factory(), get_llm_provider_factory());

  EXPECT_EQ(&manuscript(), &manuscript());
  EXPECT_NE(get_knowledge_service(), get_knowledge_service());
  EXPECT_NE(get_chapter_repository(), get_chapter_repository());
  EXPECT_NE(get_storyline_manager(), get_storyline_manager());

  // A container reset drops the kept ones; what a caller holds stays alive.
  auto tasks = get_background_task_service();
  reset_container();
  EXPECT_NE(get_background_task_service(), tasks);
  tasks->submit_task(runtime::TaskType::kVoiceAnalysis, "n", "c", runtime::Json::object());
}

TEST_F(ProvidersTest, TheStopSequenceStopsTheBackgroundQueue) {
  // The queue's stop was a hook of the resource manager, which runs hooks
  // only after closing a resource, and no resource was ever registered.
  auto tasks = get_background_task_service();
  auto resource = runtime::get_resource_manager().get(kBackgroundTaskResourceId);
  ASSERT_TRUE(resource);
  EXPECT_TRUE(resource->shutdown(1.0));
  tasks->submit_task(runtime::TaskType::kVoiceAnalysis, "n", "c", runtime::Json::object());
  EXPECT_EQ(tasks->pending(), 0u);  // a stopped queue takes nothing
}

TEST_F(ProvidersTest, EightThreadsAskingACachedProviderGetOneObject) {
  std::atomic<int> builds{0};
  std::vector<std::shared_ptr<int>> counted(8);
  std::vector<std::shared_ptr<runtime::BackgroundTaskService>> services(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int index = 0; index < 8; ++index) {
    threads.emplace_back([&, index] {
      while (!go.load()) std::this_thread::yield();
      counted[index] = cached<int>("test.counted", [&] {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::make_shared<int>(7);
      });
      services[index] = get_background_task_service();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(std::set<std::shared_ptr<int>>(counted.begin(), counted.end()).size(), 1u);
  EXPECT_EQ(
      std::set<std::shared_ptr<runtime::BackgroundTaskService>>(services.begin(), services.end())
          .size(),
      1u);
}

TEST_F(ProvidersTest, FailedBuildCachesNothing) {
  int attempts = 0;
  auto build = [&] {
    if (++attempts == 1) throw std::runtime_error("first build fails");
    return std::make_shared<int>(attempts);
  };
  EXPECT_THROW(cached<int>("test.failing", build), std::runtime_error);
  auto built = cached<int>("test.failing", build);
  EXPECT_EQ(*built, 2);
  EXPECT_EQ(cached<int>("test.failing", build), built);
  EXPECT_EQ(attempts, 2);
}

// Providers whose subsystems are built hand out working services.
TEST_F(ProvidersTest, BuiltSubsystemsProvideTheirServices) {
  LogCapture log;
  ASSERT_NE(get_checkpoint_store(), nullptr);
  ASSERT_NE(get_checkpoint_manager(), nullptr);
  // The cast service is kept once; the knowledge generator is built per call.
  ASSERT_NE(get_cast_service(), nullptr);
  EXPECT_EQ(get_cast_service(), get_cast_service());
  EXPECT_NE(get_auto_knowledge_generator(), nullptr);
  EXPECT_NE(get_beat_sheet_service(), nullptr);
  EXPECT_NE(get_bible_service(), nullptr);
  EXPECT_NE(get_auto_bible_generator(), nullptr);
  EXPECT_NE(get_setup_main_plot_suggestion_service(), nullptr);
  EXPECT_NE(get_setup_plot_outline_service(), nullptr);
  // The quality guardrail holds no state: a new one per call.
  ASSERT_NE(get_quality_guardrail(), nullptr);
  EXPECT_NE(get_quality_guardrail(), get_quality_guardrail());
  // The voice and tension services of chapter analysis: new per call.
  ASSERT_NE(get_voice_fingerprint_service(), nullptr);
  ASSERT_NE(get_voice_sample_service(), nullptr);
  ASSERT_NE(get_voice_drift_service(), nullptr);
  EXPECT_NE(get_voice_drift_service(), get_voice_drift_service());
  ASSERT_NE(get_tension_analyzer(), nullptr);
  EXPECT_TRUE(log.contains("No API key found, using MockProvider for tension analyzer"))
      << log.dump();
  // State extraction and application, entity states and the ledger: new per call.
  ASSERT_NE(get_state_extractor(), nullptr);
  EXPECT_NE(get_state_extractor(), get_state_extractor());
  ASSERT_NE(get_state_updater(), nullptr);
  ASSERT_NE(get_narrative_entity_state_service(), nullptr);
  ASSERT_NE(get_foreshadow_ledger_service(), nullptr);
  // Chapter reviews and macro refactoring: new per call.
  ASSERT_NE(get_chapter_review_service(), nullptr);
  EXPECT_NE(get_chapter_review_service(), get_chapter_review_service());
  ASSERT_NE(get_chapter_ai_review_service(), nullptr);
  ASSERT_NE(get_macro_refactor_scanner(), nullptr);
  ASSERT_NE(get_macro_refactor_proposal_service(), nullptr);
  EXPECT_TRUE(log.contains("No API key found, using MockProvider for macro refactor proposals"))
      << log.dump();
  ASSERT_NE(get_mutation_applier(), nullptr);
  ASSERT_NE(get_macro_diagnosis_service(), nullptr);
  ASSERT_NE(get_conflict_detector(), nullptr);
  // The chapter engine's context builder and scene director: new per call.
  ASSERT_NE(get_context_builder(), nullptr);
  EXPECT_NE(get_context_builder(), get_context_builder());
  ASSERT_NE(get_scene_director_service(), nullptr);
  EXPECT_TRUE(log.contains("No API key found, using MockProvider for scene director"))
      << log.dump();
  EXPECT_FALSE(log.contains("章节生成引擎")) << log.dump();
  // The character kernel, memory atoms, projection and sandbox: new per call.
  ASSERT_NE(get_character_narrative_kernel(), nullptr);
  EXPECT_NE(get_character_narrative_kernel(), get_character_narrative_kernel());
  ASSERT_NE(get_narrative_memory_service(), nullptr);
  ASSERT_NE(get_character_projection_service(), nullptr);
  ASSERT_NE(get_sandbox_dialogue_service(), nullptr);
  // Nothing the context builder asks for is absent any more.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("不可用"), std::string::npos) << line.message;
  }
}

// The chapter workflow is built with the conflict detector, the memory
// engine and the theme integrator; the evolution gate its subsystem still
// owes is named once.
TEST_F(ProvidersTest, TheChapterWorkflowIsBuiltAndNamesItsAbsentCollaborators) {
  LogCapture log;
  ASSERT_NE(get_auto_workflow(), nullptr);
  ASSERT_NE(get_auto_workflow(), nullptr);
  for (const char* name :
       {"auto_workflow.conflict_detection", "auto_workflow.memory_engine",
        "auto_workflow.theme_integrator", "conflict_detector", "memory_engine"}) {
    EXPECT_EQ(log.count(std::string(name) + " 不可用"), 0u) << log.dump();
  }
  EXPECT_FALSE(log.contains("get_evolution_gate_service 不可用")) << log.dump();
}

// The after-chapter pipeline is built once per container; hosted writing is built per request. The
// pipeline's note names the collaborators that stay behind their interfaces.
TEST_F(ProvidersTest, TheAftermathPipelineIsKeptAndHostedWritingIsBuiltPerRequest) {
  LogCapture log;
  const auto pipeline = get_chapter_aftermath_pipeline();
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(get_chapter_aftermath_pipeline(), pipeline);
  EXPECT_EQ(log.count("ChapterAftermathPipeline 已就绪（HTTP 进程）"), 1u) << log.dump();
  // Every collaborator of the pipeline is installed.
  EXPECT_FALSE(log.contains("unified_checkpoint_service")) << log.dump();
  EXPECT_FALSE(log.contains("narrative_governance")) << log.dump();
  EXPECT_FALSE(log.contains("evolution_snapshot_service")) << log.dump();
  const auto hosted = get_hosted_write_service();
  ASSERT_NE(hosted, nullptr);
  EXPECT_NE(get_hosted_write_service(), hosted);
  EXPECT_FALSE(log.contains("get_chapter_aftermath_pipeline 不可用")) << log.dump();
  EXPECT_FALSE(log.contains("get_hosted_write_service 不可用")) << log.dump();
}

// Story evolution, governance, the worldline and the read models are built
// anew per use, with no warning; the pipeline's governance step gets its gate.
TEST_F(ProvidersTest, StoryEvolutionAndGovernanceServicesAreBuiltPerUse) {
  LogCapture log;
  ASSERT_NE(get_evolution_action_extractor(), nullptr);
  ASSERT_NE(get_context_presenter(), nullptr);
  ASSERT_NE(get_evolution_snapshot_service(), nullptr);
  EXPECT_NE(get_evolution_snapshot_service(), get_evolution_snapshot_service());
  ASSERT_NE(get_evolution_gate_service(), nullptr);
  ASSERT_NE(get_evolution_override_service(), nullptr);
  ASSERT_NE(get_narrative_governance_service(), nullptr);
  ASSERT_NE(get_pipeline_evolution_gate(), nullptr);
  ASSERT_NE(get_unified_checkpoint_service(), nullptr);
  EXPECT_NE(get_unified_checkpoint_service(), get_unified_checkpoint_service());
  ASSERT_NE(get_snapshot_service(), nullptr);
  ASSERT_NE(get_narrative_engine_read_facade(), nullptr);
  EXPECT_FALSE(log.contains("不可用")) << log.dump();
}

// The manuscript the process composed is the one the subsystems not
// composed yet reach, for as long as it is handed over.
TEST_F(ProvidersTest, TheProcessManuscriptIsHandedOutWhileInUse) {
  struct Coordinator final : application::ChapterRenumberCoordinator {
    void on_chapter_deleted(const std::string&, int) override {}
  };
  ManuscriptModule& without = manuscript();
  EXPECT_EQ(without.renumber_coordinator(), nullptr);
  {
    const BackendServices services(get_database(), [](const StorageModule&) {
      ManuscriptPorts ports;
      ports.renumber_coordinator = std::make_unique<Coordinator>();
      return ports;
    });
    const ProcessServicesInUse in_use(services);
    EXPECT_EQ(&manuscript(), &services.manuscript());
    EXPECT_NE(manuscript().renumber_coordinator(), nullptr);
  }
  EXPECT_EQ(&manuscript(), &without);
}

TEST_F(ProvidersTest, VectorStoreOffLeavesEmbeddingAndBothIndexesAbsent) {
  env_.set("VECTOR_STORE_ENABLED", "false");
  get_container()->set_vector_store_factory(
      [](const VectorStoreSettings&) { return std::make_unique<NullVectorStore>(); });
  LogCapture log;
  EXPECT_EQ(get_vector_store(), nullptr);
  EXPECT_EQ(get_embedding_service(), nullptr);
  EXPECT_EQ(get_chapter_indexing_service(), nullptr);
  EXPECT_EQ(get_triple_indexing_service(), nullptr);
  EXPECT_FALSE(log.contains("不可用")) << "switched off is not a missing subsystem: " << log.dump();
  // The knowledge service then answers from its text pass alone.
  EXPECT_EQ(
      get_knowledge_service(get_triple_indexing_service())->search_knowledge("n", "剑")["hits"],
      nlohmann::json::array());
}

// The provider reads the switch again until a store is made, then keeps it.
TEST_F(ProvidersTest, VectorStoreFollowsTheSwitchUntilMadeThenStays) {
  int created = 0;
  get_container()->set_vector_store_factory([&](const VectorStoreSettings&) {
    ++created;
    return std::make_unique<NullVectorStore>();
  });
  env_.set("VECTOR_STORE_ENABLED", "false");
  EXPECT_EQ(get_vector_store(), nullptr);
  env_.set("VECTOR_STORE_ENABLED", "true");
  auto store = get_vector_store();
  ASSERT_NE(store, nullptr);
  env_.set("VECTOR_STORE_ENABLED", "false");
  EXPECT_EQ(get_vector_store(), store);
  EXPECT_EQ(created, 1);
}

TEST_F(ProvidersTest, NoActiveProfileMeansMockAndTheModelNoticeSaysSo) {
  LogCapture log;
  EXPECT_TRUE(llm_runtime_is_mock());
  log_model_notice("beat sheet generation");
  EXPECT_TRUE(log.contains("No API key found, using MockProvider for beat sheet generation"))
      << log.dump();
}

TEST_F(ProvidersTest, EnvironmentModelSettingsNeedAKeyOrSayWhichOne) {
  for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "WRITING_MODEL", "ARK_MODEL",
                           "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"}) {
    env_.set(name, std::nullopt);
  }
  EXPECT_EQ(openai_settings(/*require_key=*/false), std::nullopt);
  EXPECT_EQ(anthropic_settings(/*require_key=*/false), std::nullopt);
  const std::pair<std::function<void()>, std::string> kMissing[] = {
      {[] { openai_settings(); }, kOpenAIKeyMissing},
      {[] { anthropic_settings(); }, kAnthropicKeyMissing},
  };
  for (const auto& [call, message] : kMissing) {
    try {
      call();
      ADD_FAILURE() << "no error for " << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }

  env_.set("OPENAI_API_KEY", "sk-o").set("ARK_MODEL", "ark-m").set("ANTHROPIC_AUTH_TOKEN", "tok-a");
  auto openai = openai_settings();
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->api_key, "sk-o");
  EXPECT_EQ(openai->default_model, "ark-m");
  EXPECT_EQ(openai->base_url, std::nullopt);
  env_.set("WRITING_MODEL", "writer").set("ANTHROPIC_BASE_URL", "https://a.example");
  EXPECT_EQ(openai_settings()->default_model, "writer");
  auto anthropic = anthropic_settings();
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->api_key, "tok-a");
  EXPECT_EQ(anthropic->base_url, "https://a.example");
  EXPECT_EQ(anthropic->default_model, "writer");
}

TEST_F(ProvidersTest, ServicesWorkOverTheirOwnStores) {
  application::CreateNovelInput input;
  input.novel_id = "book-1";
  input.title = "书";
  input.author = "作者";
  input.target_chapters = 10;
  manuscript().novels().create_novel(input);
  auto novels = get_novel_repository();
  auto read = manuscript().novel_service_over(*novels).get_novel("book-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "书");
  EXPECT_EQ(manuscript().chapters().list_chapters_by_novel("book-1").size(), 0u);
  EXPECT_THROW(get_storyline_manager()->get_storyline_context("none"), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::interfaces::providers
