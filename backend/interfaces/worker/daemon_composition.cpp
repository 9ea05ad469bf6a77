#include "interfaces/worker/daemon_composition.h"

#include <optional>
#include <string>
#include <vector>

#include "application/bible/bible_lookup.h"
#include "application/bible/planning_bible_source.h"
#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/indexing/vector_chapter_renumbering.h"
#include "application/analysis/narrative_sync/narrative_lexicon.h"
#include "application/knowledge/knowledge_service.h"
#include "application/audit/cliche_table.h"
#include "infrastructure/config/dotenv.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/log_levels.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/runtime/worker/worker_daemon.h"
#include "interfaces/app/variable_hub_installation.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/kernel_providers.h"
#include "interfaces/settings.h"
#include "application/knowledge/knowledge_service.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/volume_summary_service.h"
#include "engine/pipeline/chapter_context_builder_adapter.h"
#include "engine/pipeline/chapter_workflow_adapter.h"
#include "engine/runtime/autopilot/daemon_settings.h"
#include "engine/runtime/autopilot/engine_daemon.h"
#include "engine/runtime/autopilot/planning_stages.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/runtime/resilience/circuit_breaker.h"
#include "infrastructure/runtime/tasks/background_task_service.h"
#include "interfaces/container/providers/autopilot_invocation_providers.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/runtime_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces {

namespace {

constexpr int kBreakerFailureThreshold = 10;
constexpr double kBreakerResetSeconds = 180.0;

auto daemon_composition_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// The volume summary service borrows its collaborators: this holder keeps
// them alive as long as the service is.
struct VolumeSummaryHolder {
  std::shared_ptr<domain::LLMService> llm;
  std::shared_ptr<persistence::SqliteStoryNodeRepository> nodes;
  std::shared_ptr<persistence::SqliteChapterRepository> chapters;
  application::VolumeSummaryService service;
};

std::shared_ptr<void> build_volume_summary_service(const std::shared_ptr<domain::LLMService>& llm,
                                                   const std::shared_ptr<persistence::SqliteStoryNodeRepository>& nodes,
                                                   const std::shared_ptr<persistence::SqliteChapterRepository>& chapters) {
  try {
    // No foreshadowing repository: the worker's composition passes none.
    auto holder = std::shared_ptr<VolumeSummaryHolder>(new VolumeSummaryHolder{
        llm, nodes, chapters,
        application::VolumeSummaryService(*llm, infrastructure::prompts::get_prompt_gateway(), *nodes, chapters.get())});
    return std::shared_ptr<void>(holder, &holder->service);
  } catch (const std::exception& error) {
    VLOG_WARN(daemon_composition_log(), "VolumeSummaryService 初始化失败: {}", error.what());
    return nullptr;
  }
}

void log_writing_mode() {
  auto log = daemon_composition_log();
  const std::string mode = engine::autopilot::get_story_pipeline_mode();
  if (mode == "full") {
    VLOG_INFO(log, "VELLUMOR_USE_STORY_PIPELINE=full — EngineDaemon（StoryPipeline 写作）");
  } else if (mode == "off") {
    VLOG_INFO(log, "VELLUMOR_USE_STORY_PIPELINE=off — EngineDaemon（legacy 节拍写作，紧急回退）");
  } else if (engine::autopilot::story_pipeline_mode_was_unset()) {
    VLOG_INFO(log, "VELLUMOR_USE_STORY_PIPELINE 未设置 — 默认 StoryPipeline 写作（Phase 4）");
  } else {
    VLOG_INFO(log, "VELLUMOR_USE_STORY_PIPELINE=writing — EngineDaemon（StoryPipeline 写作）");
  }
}

// The autopilot daemon with the construction values of the worker. Pieces
// that later subsystems provide stay null with their warning until they land.
std::unique_ptr<runtime::WorkerDaemon> build_engine_daemon() {
  auto log = daemon_composition_log();
  engine::autopilot::DaemonDependencies deps;
  auto novels = providers::get_novel_repository();
  auto chapters = providers::get_chapter_repository();
  auto nodes = providers::get_story_node_repository();
  deps.novel_repository = novels;
  deps.chapter_repository = chapters;
  deps.story_node_repo = nodes;
  deps.llm_service = providers::get_llm_service();
  // One workflow for every novel of the worker.
  deps.chapter_workflow = engine::pipeline::make_chapter_workflow(providers::build_auto_workflow(deps.llm_service));
  if (!deps.chapter_workflow) VLOG_WARN(log, "章节工作流未安装（build_auto_workflow 不可用），写作阶段将降级");
  // The context builder is required: a failure here ends the worker's start.
  deps.context_builder = engine::pipeline::make_chapter_context_builder(providers::get_context_builder());
  deps.governance_service = providers::get_pipeline_governance();
  deps.evolution_gate = providers::get_pipeline_evolution_gate();
  deps.planning_service = std::static_pointer_cast<void>(providers::get_continuous_planning_service());
  VLOG_WARN(log, "VoiceDriftService 初始化失败，文风检测已禁用：{}", "文风检测服务尚未安装");
  deps.background_task_service = std::static_pointer_cast<void>(providers::get_background_task_service());
  VLOG_WARN(log, "ChapterAftermathPipeline 初始化失败，审计将降级：{}", "章节后处理管线尚未安装");
  deps.knowledge_service = std::static_pointer_cast<void>(providers::get_knowledge_service());
  deps.volume_summary_service = build_volume_summary_service(deps.llm_service, nodes, chapters);
  deps.circuit_breaker = std::make_shared<runtime::CircuitBreaker>(
      runtime::CircuitBreakerOptions{kBreakerFailureThreshold, kBreakerResetSeconds, 1});
  deps.poll_interval = engine::autopilot::autopilot_poll_seconds_from_env();
  log_writing_mode();
  deps.use_story_pipeline_for_writing = engine::autopilot::is_story_pipeline_writing_enabled();
  // Planning runs here; the writing and audit steps are installed by their own
  // subsystems and until then report themselves unavailable.
  return std::make_unique<engine::autopilot::EngineDaemon>(std::move(deps), novels,
                                                           engine::autopilot::make_planning_stage_steps());
}

}  // namespace

std::unique_ptr<runtime::WorkerDaemon> build_daemon() {
  config::configure_huggingface_process_environment();
  config::load_env_without_override(paths::backend_root() / ".env");
  paths::data_dir();
  // The worker writes no file: its records travel to the backend, which
  // writes and rotates the one log file.
  const BackendSettings settings = get_backend_settings();
  logging::setup_logging(logging::parse_log_level(std::optional<std::string_view>(settings.log_level)), "");
  // Story bible: the novels' has_bible and the planning prompts' bible block
  // come from the bible store.
  application::install_bible_lookup();
  application::install_planning_bible();
  // Reviewed AI calls: each process answers commits with its own handlers.
  application::invocation::register_builtin_continuation_handlers();
  // The worker reaches the same Variable Hub for its novel writes and AI calls.
  install_variable_hub();
  // Small direct model calls (the beat bridge) go through the helper invoker.
  providers::install_autopilot_helper_invoker();
  // AI call spans of the worker land in the same trace store.
  install_trace_store();
  // Story knowledge: the chapter routes' micro beats go to the knowledge service.
  application::install_knowledge_micro_beat_store();
  // The character kernel leaves the narrative lexicon's non-character words out of new characters.
  application::narrative::install_narrative_lexicon_sources();
  // Vector points follow a chapter delete (the store renumbers their chapters).
  application::install_vector_chapter_renumbering([] { return get_container()->get_vector_store(); });
  // The stream scanner of chapter prose flags the cliche table's phrases.
  application::audit::install_cliche_table();
  return build_engine_daemon();
}

}  // namespace vellumor::interfaces
