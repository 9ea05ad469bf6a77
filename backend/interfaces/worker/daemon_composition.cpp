#include "interfaces/worker/daemon_composition.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/analysis/chapter_bridge_service.h"
#include "application/analysis/macro_diagnosis_service.h"
#include "application/analysis/narrative_sync/narrative_lexicon.h"
#include "application/audit/anti_ai_chapter_scan.h"
#include "application/audit/cliche_table.h"
#include "application/bible/planning_bible_source.h"
#include "application/knowledge/knowledge_service.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/volume_summary_service.h"
#include "application/ports/analysis_services.h"
#include "engine/infrastructure/memory_orchestrator.h"
#include "engine/runtime/analysis/chapter_aftermath_pipeline.h"
#include "engine/runtime/autopilot/daemon_settings.h"
#include "engine/runtime/autopilot/engine_daemon.h"
#include "engine/runtime/autopilot/legacy_writing_stage.h"
#include "engine/runtime/autopilot/planning_stages.h"
#include "engine/runtime/autopilot/writing_stage.h"
#include "infrastructure/config/dotenv.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/log_levels.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/runtime/resilience/circuit_breaker.h"
#include "infrastructure/runtime/tasks/background_task_service.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "infrastructure/runtime/worker/worker_daemon.h"
#include "interfaces/app/variable_hub_installation.h"
#include "interfaces/composition/backend_services.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/aftermath_pipeline_builder.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/autopilot_invocation_providers.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/kernel_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/runtime_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/settings.h"
#include "interfaces/worker/legacy_writing_composition.h"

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
  std::shared_ptr<domain::ForeshadowingRepository> foreshadowing;
  application::VolumeSummaryService service;
};

std::shared_ptr<void> build_volume_summary_service(
    const std::shared_ptr<domain::LLMService>& llm,
    const std::shared_ptr<persistence::SqliteStoryNodeRepository>& nodes,
    const std::shared_ptr<persistence::SqliteChapterRepository>& chapters,
    const std::shared_ptr<domain::ForeshadowingRepository>& foreshadowing) {
  try {
    // With the ledger, a volume's summary lists the hooks planted and
    // resolved in it.
    auto holder = std::shared_ptr<VolumeSummaryHolder>(new VolumeSummaryHolder{
        llm, nodes, chapters, foreshadowing,
        application::VolumeSummaryService(*llm, infrastructure::prompts::get_prompt_gateway(),
                                          *nodes, chapters.get(), foreshadowing.get())});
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
  // The chapter's prompt lists the hooks it should advance from the ledger.
  deps.foreshadowing_repository = providers::get_foreshadowing_repository();
  deps.llm_service = providers::get_llm_service();
  // The post-commit step merges each stored chapter into the story's emotion
  // ledger (the head checkpoint's), which checkpoints, snapshots and psyches
  // read.
  deps.memory_orchestrator_factory =
      [llm = deps.llm_service]() -> std::shared_ptr<engine::MemoryOrchestrator> {
    engine::MemoryOrchestratorParts parts;
    parts.handle.emplace(persistence::get_database());
    parts.llm_service = llm;
    return std::make_shared<engine::MemoryOrchestratorImpl>(std::move(parts));
  };
  // One workflow for every novel of the worker.
  deps.chapter_workflow = providers::build_auto_workflow(deps.llm_service);
  if (!deps.chapter_workflow)
    VLOG_WARN(log, "章节工作流未安装（build_auto_workflow 不可用），写作阶段将降级");
  // The context builder is required: a failure here ends the worker's start.
  deps.context_builder = providers::get_context_builder();
  // Governance and the gate hold no state between chapters: one of each
  // serves every novel of the worker.
  try {
    deps.governance_service = providers::get_narrative_governance_service();
  } catch (const std::exception& error) {
    VLOG_WARN(log, "叙事治理服务初始化失败，写前治理预算将跳过：{}", error.what());
  }
  try {
    deps.evolution_gate = providers::get_pipeline_evolution_gate();
  } catch (const std::exception& error) {
    VLOG_WARN(log, "演化闸门初始化失败，写前连续性检查将跳过：{}", error.what());
  }
  deps.planning_service =
      std::static_pointer_cast<void>(providers::get_continuous_planning_service());
  // Voice drift in statistics mode for the pipeline's voice step and the
  // audit's voice check and rewrites.
  try {
    deps.voice_drift_service = providers::get_voice_drift_service();
  } catch (const std::exception& error) {
    VLOG_WARN(log, "VoiceDriftService 初始化失败，文风检测已禁用：{}", error.what());
  }
  deps.background_task_service =
      std::static_pointer_cast<void>(providers::get_background_task_service());
  try {
    // The worker's own pipeline: no character reconciliation or prop sync
    // (those follow the author's edits in the HTTP process); each chapter
    // gets its evolution snapshot here.
    deps.aftermath_pipeline =
        providers::build_chapter_aftermath_pipeline(providers::AftermathProcess::kWorker);
    VLOG_INFO(
        log,
        "ChapterAftermathPipeline "
        "已注入（叙事/向量/文风/KG；三元组/伏笔/故事线/张力/对话/因果边/人物状态/债务 单次 LLM）");
  } catch (const std::exception& error) {
    VLOG_WARN(log, "ChapterAftermathPipeline 初始化失败，审计将降级：{}", error.what());
  }
  deps.knowledge_service = std::static_pointer_cast<void>(providers::get_knowledge_service());
  deps.volume_summary_service = build_volume_summary_service(deps.llm_service, nodes, chapters,
                                                             deps.foreshadowing_repository);
  // The audit's side checks: the anti-AI scan (process-wide auditor,
  // metrics and learning, the row in anti_ai_audits) and the macro diagnosis.
  deps.anti_ai_scan = [](const std::string& novel_id, int chapter_number, const std::string& text) {
    return std::optional<nlohmann::ordered_json>(
        application::audit::scan_and_store_chapter(novel_id, chapter_number, text));
  };
  // The diagnosis runs off the loop on the worker's own task pool: the audit
  // does not wait for it, and the pool ends with the daemon (the running scan
  // is waited for briefly, queued ones are dropped).
  auto macro_pool = std::make_shared<runtime::TaskPool>(1);
  deps.macro_diagnosis_runner = [macro_pool](const std::string& novel_id, long long total_words,
                                             const std::string& reason) {
    const bool queued = macro_pool->submit(
        [novel_id, total_words, reason] {
          auto log = daemon_composition_log();
          VLOG_INFO(log, "[{}] 宏观诊断后台任务已启动", novel_id);
          try {
            const auto service = providers::get_macro_diagnosis_service();
            const auto result = service->run_full_diagnosis(
                novel_id, reason, application::MacroDiagnosisServiceImpl::default_scan_traits(),
                total_words);
            if (result.status == "completed") {
              VLOG_INFO(log, "[{}] ✅ 宏观诊断完成：扫描 {} 人设，发现 {} 个冲突断点", novel_id,
                        result.trait, result.breakpoints.size());
            } else {
              VLOG_WARN(log, "[{}] 宏观诊断失败：{}", novel_id, result.error_message.value_or(""));
            }
          } catch (const std::exception& error) {
            VLOG_WARN(log, "[{}] 宏观诊断后台任务失败: {}", novel_id, error.what());
          }
        },
        novel_id);
    if (!queued)
      VLOG_WARN(daemon_composition_log(), "[{}] 自动触发宏观诊断失败: 守护进程正在停止", novel_id);
  };
  // The audit's bridge: normally the after-chapter pipeline stored it already.
  deps.chapter_bridge_extractor = [llm = deps.llm_service](const std::string& novel_id,
                                                           int chapter_number,
                                                           const std::string& text) {
    application::ChapterBridgeService bridges(llm, &persistence::get_database());
    if (bridges.get_bridge(novel_id, chapter_number)) {
      VLOG_DEBUG(daemon_composition_log(), "[{}] 桥段已存在，跳过重复提取 ch={}", novel_id,
                 chapter_number);
      return;
    }
    const application::ChapterBridge bridge =
        bridges.extract_bridge(novel_id, chapter_number, text);
    const auto mark = [](const std::string& value) { return value.empty() ? "无" : "有"; };
    VLOG_INFO(daemon_composition_log(), "[{}] 🔗 桥段提取完成 ch={} hook={} emotion={} scene={}",
              novel_id, chapter_number, mark(bridge.suspense_hook), mark(bridge.emotional_residue),
              mark(bridge.scene_state));
  };
  deps.circuit_breaker = std::make_shared<runtime::CircuitBreaker>(
      runtime::CircuitBreakerOptions{kBreakerFailureThreshold, kBreakerResetSeconds, 1});
  deps.poll_interval = engine::autopilot::autopilot_poll_seconds_from_env();
  log_writing_mode();
  deps.use_story_pipeline_for_writing = engine::autopilot::is_story_pipeline_writing_enabled();
  // Planning, story-pipeline writing, the beat-by-beat writer (mode "off")
  // and the chapter audit run here.
  auto beat_writer = build_legacy_writing_services(deps.llm_service);
  return std::make_unique<engine::autopilot::EngineDaemon>(
      std::move(deps), novels,
      engine::autopilot::make_planning_stage_steps(
          engine::autopilot::make_writing_and_audit_stage_steps(
              engine::autopilot::make_beat_writing_stage_steps(nullptr, std::move(beat_writer)))));
}

// The daemon with the services it is built over, handed to the subsystems
// not composed yet before the daemon is built and for as long as it runs.
class ComposedDaemon final : public runtime::WorkerDaemon {
 public:
  ComposedDaemon(std::unique_ptr<BackendServices> services,
                 const std::function<std::unique_ptr<runtime::WorkerDaemon>()>& build)
      : services_(std::move(services)), in_use_(*services_), daemon_(build()) {}

  double poll_interval_seconds() const override { return daemon_->poll_interval_seconds(); }
  std::vector<std::string> get_active_novels() override { return daemon_->get_active_novels(); }
  void process_novel(const std::string& novel_id) override { daemon_->process_novel(novel_id); }
  void write_daemon_heartbeat() override { daemon_->write_daemon_heartbeat(); }

 private:
  // Destroyed in reverse: the daemon, the hand-over, then the services.
  std::unique_ptr<BackendServices> services_;
  providers::ProcessServicesInUse in_use_;
  std::unique_ptr<runtime::WorkerDaemon> daemon_;
};

}  // namespace

std::unique_ptr<runtime::WorkerDaemon> build_daemon() {
  config::configure_huggingface_process_environment();
  config::load_env_without_override(paths::backend_root() / ".env");
  paths::data_dir();
  // The worker writes no file: its records travel to the backend, which
  // writes and rotates the one log file.
  const BackendSettings settings = get_backend_settings();
  logging::setup_logging(
      logging::parse_log_level(std::optional<std::string_view>(settings.log_level)), "");
  // The planning prompts' bible block comes from the bible store.
  application::install_planning_bible();
  // Reviewed AI calls: each process answers commits with its own handlers.
  application::invocation::register_builtin_continuation_handlers();
  // The worker reaches the same Variable Hub for its AI calls.
  install_variable_hub();
  // Small direct model calls (the beat bridge) go through the helper invoker.
  providers::install_autopilot_helper_invoker();
  // AI call spans of the worker land in the same trace store.
  install_trace_store();
  // The character kernel leaves the narrative lexicon's non-character words out of new characters.
  application::narrative::install_narrative_lexicon_sources();
  // The stream scanner of chapter prose flags the cliche table's phrases.
  application::audit::install_cliche_table();
  // The manuscript with the ports both processes have: its novel writes
  // mirror into the Variable Hub, has_bible and micro beats come from their
  // stores, side data follows a chapter delete. No after-chapter work, model
  // review or chapter listener: those serve the author's edits.
  return std::make_unique<ComposedDaemon>(
      std::make_unique<BackendServices>(persistence::get_database(), shared_manuscript_ports),
      build_engine_daemon);
}

}  // namespace vellumor::interfaces
