#include "interfaces/backend_server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/analysis/narrative_sync/narrative_lexicon.h"
#include "application/audit/cliche_table.h"
#include "application/bible/planning_bible_source.h"
#include "application/novels/manuscript_hooks.h"
#include "common/memory/large_buffers.h"
#include "common/text/whole_message.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/llm/trace/gateway_trace_recorder.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/drafts/draft_recovery.h"
#include "infrastructure/runtime/platform/memory_release.h"
#include "infrastructure/security/api_token.h"
#include "interfaces/api/ai_invocations/ai_invocation_routes.h"
#include "interfaces/api/dag/dag_routes.h"
#include "interfaces/app/application.h"
#include "interfaces/app/chapter_aftermath_work.h"
#include "interfaces/app/variable_hub_installation.h"
#include "interfaces/app/vector_work_installation.h"
#include "interfaces/composition/backend_services.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/autopilot_invocation_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/workflow_providers.h"
#include "interfaces/force_exit_watchdog.h"
#include "interfaces/http/http_server.h"
#include "interfaces/http/loopback_guard.h"
#include "interfaces/http/request_activity.h"
#include "interfaces/lifecycle/backend_lifecycle.h"
#include "interfaces/worker/autopilot_daemon_manager.h"
#include "interfaces/worker/worker_lifecycle.h"

namespace vellumor::interfaces {

namespace {

// How long requests must have paused before the page caches are emptied.
constexpr std::chrono::milliseconds kCachedPagesQuiet{5000};

// Chapters stored by this process's routes refresh the live autopilot state,
// as chapters stored by the worker do.
class SharedChapterSummaries final : public application::ChapterChangeListener {
 public:
  void chapters_changed(const std::string& novel_id, std::optional<int> chapter_number) override {
    try {
      runtime::refresh_chapter_summaries(novel_id, chapter_number);
    } catch (const std::exception& failure) {
      VLOG_WARN(logging::get_logger(logging::kAppLoggerName), "[{}] 章节摘要刷新失败: {}", novel_id,
                vellumor::text::error_text(failure));
    }
  }
};

// Blocks the stop signals in this thread and every thread started after, so
// only the waiting thread receives them and turns them into a server stop.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The shutdown endpoint answers first; the stop follows from another thread
// once the answer has had time to leave.
void request_shutdown_soon() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::kill(::getpid(), SIGINT);
  }).detach();
}

}  // namespace

int serve_backend(const StartState& state, int port) {
  const ForceExitOnLeave bounded_exit;
  auto log = logging::get_logger(logging::kAppLoggerName);
  const sigset_t stop_signals = block_stop_signals();
  infrastructure::prompts::set_prompt_gateway_recorder(&llm::gateway_trace_recorder());
  // Reviewed AI calls: each process answers commits with its own handlers.
  application::invocation::register_builtin_continuation_handlers();

  AppContext context;
  context.settings = state.settings;
  context.startup_time = state.startup_time;
  context.port = port;
  context.configured_log_file = state.settings.log_file;
  context.log_file = state.log_file;
  context.request_shutdown = request_shutdown_soon;
  const security::ApiToken token = security::resolve_api_token(paths::data_dir());
  context.api_token = token.value;
  context.daemon_status = [] { return autopilot_daemon_manager().status(); };
  context.revive_daemon = [] {
    // Two starts at once: the second finds the first one's worker alive and
    // replays nothing under it.
    static std::mutex revive_mu;
    std::lock_guard lock(revive_mu);
    auto& manager = autopilot_daemon_manager();
    // What the ended worker left in its crash copies reaches the rows first,
    // as at a program start: the new worker resumes from there.
    if (manager.status().died()) runtime::recover_all_drafts();
    manager.start();
    return manager.status().running;
  };
  // The planning prompts' bible block comes from the bible store.
  application::install_planning_bible();
  // The Variable Hub serves the invocation control plane.
  install_variable_hub();
  // Small direct model calls (the beat bridge) go through the helper invoker.
  providers::install_autopilot_helper_invoker();
  // The character kernel leaves the narrative lexicon's non-character words out of new characters.
  application::narrative::install_narrative_lexicon_sources();
  // Saved and deleted facts reach the triple index in the background.
  install_vector_background_work();
  // The prompt plaza shows which workflow graph nodes use a prompt.
  install_dag_prompt_linkage();
  // The workflow graph's node types reach the program's services through one bundle.
  providers::install_workflow_node_services();
  // The stream scanner of chapter prose flags the cliche table's phrases.
  application::audit::install_cliche_table();

  // Opening the database runs its schema bootstrap and migrations now; a
  // database that cannot be opened ends the start.
  const BackendServices services(persistence::get_database(), [](const StorageModule& storage) {
    // The novels' has_bible and the chapter routes' micro beats come from
    // their stores; side data follows a chapter delete.
    ManuscriptPorts ports = shared_manuscript_ports(storage);
    // After a chapter save: its entity mentions are reindexed, then the
    // after-chapter pipeline digests it.
    ports.chapter_aftermath = make_chapter_aftermath(storage.database);
    ports.ai_reviewer = providers::get_chapter_ai_review_service();
    ports.chapter_listener = std::make_unique<SharedChapterSummaries>();
    return ports;
  });
  // Subsystems not composed yet reach the manuscript through the providers.
  const providers::ProcessServicesInUse services_in_use(services);
  context.services = &services;
  auto app = create_app(context);

  http::ServerOptions server_options;
  server_options.after_request = [] { persistence::release_thread_connections(); };
  http::HttpServer server(app->http_app(), server_options);
  // Reader connections unused for a while are closed again: a quiet backend
  // keeps only what the last minutes of requests needed.
  // The page caches' pages go back once requests have paused: under load the
  // writer reads its pages again from its own cache, and after it the cache
  // it filled to its limit would stay for good. So do the prepared
  // statements of a connection that ran none for a round.
  runtime::add_memory_release_task([] {
    auto& database = persistence::get_database();
    database.close_idle_readers(std::chrono::seconds(30));
    if (http::requests_quiet_for(kCachedPagesQuiet)) database.release_cached_pages();
    database.release_unused_statements();
  });
  // So are the buffers kept for large answers, once a round went by without one.
  runtime::add_memory_release_task(memory::release_unused_large_buffers);
  if (!server.bind(port)) {
    VLOG_ERROR(log, "无法监听 127.0.0.1:{}（端口可能已被占用）", port);
    return 1;
  }
  // AI sessions whose background attempt ended with the last process can be
  // retried instead of staying "generating" for ever. Only once the port is
  // ours: a second start on a busy port must not touch a running backend's
  // sessions.
  fail_interrupted_invocation_sessions();
  // Also only once the port is ours: the running backend's clients read the file.
  security::write_api_token_file(paths::data_dir(), token.value);

  LifecycleHooks hooks;
  hooks.close_llm_service = [] { get_container()->close_llm_service(); };
  hooks.finish_vector_work = finish_vector_background_work;
  // The manager itself honours DISABLE_AUTO_DAEMON.
  hooks.start_daemon = [] { autopilot_daemon_manager().start(); };
  hooks.stop_daemon = [] { autopilot_daemon_manager().stop(); };
  hooks.recover_drafts = [] { return runtime::recover_all_drafts(); };
  hooks.init_dag_node_registry = init_dag_node_registry;
  BackendLifecycle lifecycle(state.startup_time, hooks);
  lifecycle.startup(app->route_count());
  install_trace_store();

  std::thread([&server, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  }).detach();

  VLOG_INFO(log, "HTTP 服务已启动: http://127.0.0.1:{}", port);
  // The address with the token goes to the console only, never to the log
  // file; a launcher that chose the token knows it already.
  if (!token.from_environment) {
    std::printf("笺舟已启动，请在浏览器中打开: http://127.0.0.1:%d/?%s=%s\n", port,
                http::kApiTokenQuery, token.value.c_str());
    std::fflush(stdout);
  }
  server.listen();

  // Background attempts stop streaming and record themselves as interrupted
  // before the database closes.
  get_container()->shutdown_task_pool();
  lifecycle.shutdown();
  logging::flush_and_close_all();
  return 0;
}

}  // namespace vellumor::interfaces
