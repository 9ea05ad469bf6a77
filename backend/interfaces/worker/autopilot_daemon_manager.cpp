/*
 * Starts, watches and stops the separate worker process together with the backend services it
 * depends on. A start brings up the persistence consumer, fills the shared state, spawns the
 * process and connects a host object to its channel; a stop takes this down so that the worker's
 * commands are queued before the consumer drains. lifecycle_mu_ is held for a whole start or stop,
 * while state_mu_ only covers brief access to the process and host pointers. Where both are
 * needed, lifecycle_mu_ is taken first.
 */
#include "interfaces/worker/autopilot_daemon_manager.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/platform/child_process.h"
#include "infrastructure/runtime/platform/worker_pid_records.h"
#include "infrastructure/runtime/query/query_service.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "infrastructure/runtime/worker/worker_host.h"
#include "interfaces/app_main.h"

namespace vellumor::interfaces {

namespace {

constexpr const char* kLoggerName = "interfaces.worker.autopilot_daemon_manager";

bool is_windows() { return config::current_os() == config::OsKind::kWindows; }

}  // namespace

// Fills each empty hook with its default, so the other methods call the hooks without checking
// them. Tests or callers may replace hooks one at a time; those already set are kept.
AutopilotDaemonManager::AutopilotDaemonManager(AutopilotDaemonManagerOptions options)
    : options_(std::move(options)) {
  if (!options_.logger) options_.logger = logging::get_logger(kLoggerName);
  if (!options_.settings_provider)
    options_.settings_provider = [] { return get_backend_settings(); };
  if (!options_.bootstrap) options_.bootstrap = [] { return runtime::bootstrap_state(); };
  if (!options_.on_chapter_stored) {
    options_.on_chapter_stored = [](const std::string& novel_id,
                                    std::optional<long long> chapter_number) {
      runtime::refresh_chapter_summaries(novel_id, chapter_number);
    };
  }
  auto& hooks = options_.persistence;
  if (!hooks.ensure_consumer) {
    hooks.ensure_consumer = [] {
      persistence::initialize_persistence_queue();
      auto& queue = persistence::get_persistence_queue();
      // Handlers are registered before the consumer starts, so the first command it takes already
      // finds its handler. They are registered even when the consumer already runs; the false
      // result then only means that this call did not start it.
      persistence::register_storyline_progress_handler();
      persistence::register_persistence_handlers();
      if (queue.is_consumer_running()) return false;
      queue.start_consumer();
      return true;
    };
  }
  if (!hooks.stop_consumer) {
    hooks.stop_consumer = [] {
      auto& queue = persistence::get_persistence_queue();
      if (queue.is_consumer_running()) queue.stop_consumer();
    };
  }
  if (!hooks.commands) {
    hooks.commands = []() -> std::shared_ptr<persistence::CommandChannel> {
      return persistence::initialize_persistence_queue();
    };
  }
  if (!options_.process_factory) {
    // Copied so that the factory holds the number itself and no pointer to this object.
    const int level = options_.log_level;
    options_.process_factory = [level]() -> std::unique_ptr<runtime::WorkerProcess> {
      return runtime::ChildProcess::spawn(
          runtime::current_executable(),
          {std::string(kWorkerMarker), "--log-level=" + std::to_string(level)});
    };
  }
}

// The lock is released before stop(), which takes state_mu_ again and would deadlock on this
// non-recursive mutex. Without a worker stop() is skipped, so a consumer started while the worker
// was disabled is left running.
AutopilotDaemonManager::~AutopilotDaemonManager() {
  bool has_worker = false;
  {
    std::lock_guard lock(state_mu_);
    has_worker = process_ != nullptr;
  }
  if (has_worker) stop();
}

DaemonStatus AutopilotDaemonManager::status() {
  std::shared_ptr<runtime::WorkerProcess> process;
  {
    std::lock_guard lock(state_mu_);
    // The copy keeps the process object alive if a stop resets process_ meanwhile, and lets the
    // queries below run without the lock.
    process = process_;
  }
  DaemonStatus status;
  if (process) {
    status.pid = static_cast<long>(process->pid());
    status.running = process->is_alive();
  }
  return status;
}

void AutopilotDaemonManager::start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  start_locked();
}

// The caller must hold lifecycle_mu_. The new process and host stay in locals until the end, so a
// failure on the way leaves both members empty.
void AutopilotDaemonManager::start_locked() {
  auto& log = options_.logger;
  {
    std::lock_guard lock(state_mu_);
    if (process_ && process_->is_alive()) {
      VLOG_WARN(log, "守护进程已在运行，跳过重复启动");
      return;
    }
  }
  // The single writer runs whenever the backend runs, worker or not: after a
  // restart's stop every write would otherwise wait out its time-out.
  const bool disabled = options_.settings_provider().disable_auto_daemon;
  bool consumer_started = false;
  try {
    consumer_started = options_.persistence.ensure_consumer();
  } catch (const std::exception& error) {
    if (!disabled) throw;  // the worker cannot run without it: the start ends
    VLOG_ERROR(log, "持久化消费者启动失败: {}", vellumor::text::error_text(error));
  }
  if (consumer_started) VLOG_INFO(log, "持久化消费者线程已启动（单一写入者模式）");
  if (disabled) {
    VLOG_INFO(log, "守护进程自动启动已禁用（DISABLE_AUTO_DAEMON=1）");
    return;
  }
  // A worker that ended by itself leaves its objects behind; they go now.
  {
    std::lock_guard lock(state_mu_);
    if (host_) host_->close();
    host_.reset();
    process_.reset();
  }

  // The order matters: the repository wraps the shared dictionary, the bootstrap fills the state,
  // and only then is the worker spawned, so it does not begin on an empty state.
  runtime::init_streaming_bus();
  auto dict = runtime::get_shared_state();
  auto repository = runtime::init_shared_state_repository(dict);
  VLOG_INFO(log, "共享状态仓库已初始化");
  runtime::Json stats = options_.bootstrap();
  VLOG_INFO(log, "状态已从 DB 加载到共享内存: {}", json_text::dump(stats));
  runtime::init_query_service(repository);
  VLOG_INFO(log, "查询服务已初始化");

  if (!consumer_started) VLOG_DEBUG(log, "持久化消费者已在启动早期就绪（守护进程阶段不重复启动）");

  std::shared_ptr<runtime::WorkerProcess> process = options_.process_factory();
  auto host = std::make_shared<runtime::WorkerHost>(
      process->take_transport(), dict, options_.persistence.commands(), options_.on_chapter_stored);
  host->start();
  // The route holds its own reference to the host, so resetting host_ alone does not free it;
  // stop_locked clears the route for that reason.
  runtime::set_control_route(
      [host](const runtime::ControlSignal& signal) { return host->send_control(signal); });
  // Best effort: an exception escaping here would skip the assignments below, and a later stop
  // could not find the worker.
  try {
    runtime::WorkerPidRecords::in_data_dir().record(process->pid());
  } catch (const std::exception& error) {
    VLOG_DEBUG(log, "记录守护进程 PID 失败（可忽略）: {}", vellumor::text::error_text(error));
  }
  {
    std::lock_guard lock(state_mu_);
    process_ = std::move(process);
    host_ = std::move(host);
  }
  VLOG_INFO(log, "守护进程已创建并启动（独立进程模式，流式队列 + 共享状态 + 持久化队列已传递）");
}

void AutopilotDaemonManager::stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  stop_locked();
}

// The caller must hold lifecycle_mu_. It works on copies of the two pointers and clears the
// members only at the end, so status() can still answer during the waits.
void AutopilotDaemonManager::stop_locked() {
  auto& log = options_.logger;
  std::shared_ptr<runtime::WorkerProcess> process;
  std::shared_ptr<runtime::WorkerHost> host;
  {
    std::lock_guard lock(state_mu_);
    process = process_;
    host = host_;
  }

  // 1. Every novel's flag, then the stop event.
  try {
    runtime::streaming_bus().publish_stop_signal(runtime::kAllNovels);
  } catch (const std::exception& error) {
    VLOG_DEBUG(log, "发布全局停止信号失败（可忽略）: {}", vellumor::text::error_text(error));
  }
  // Asked before the shutdown goes out: a worker that obeys at once is gone
  // before it could be asked afterwards, and has stopped all the same.
  const bool was_running = process && process->is_alive();
  if (host) {
    VLOG_INFO(log, "正在停止守护进程...");
    host->send_shutdown();
  }

  // 2. Wait for the worker, escalating.
  if (was_running) {
    try {
      // A worker that has already ended skips the wait. With the default times the steps allow 2 s
      // after the stop event, 1 s after terminate and 1 s after kill, about 4 s in total; the last
      // result is ignored and the stop goes on.
      if (!process->is_alive() || process->wait_for(options_.stop_wait)) {
        VLOG_INFO(log, "守护进程已成功停止");
      } else {
        VLOG_WARN(log, "守护进程未在超时时间内停止，强制终止");
        process->terminate();
        if (!process->wait_for(options_.terminate_wait)) {
          VLOG_WARN(log, "守护进程仍未停止，使用 SIGKILL");
          process->kill();
          process->wait_for(options_.kill_wait);
        }
      }
    } catch (const std::exception& error) {
      VLOG_ERROR(log, "强制终止守护进程失败: {}", vellumor::text::error_text(error));
    }
  }

  // 3. Everything the worker sent before it ended is handled, so its last
  // commands are in the writer's queue before the queue is drained.
  if (host) {
    // The wait is bounded, so a channel that does not close cannot hold up the shutdown. Closing
    // the host first would cut off frames still being read.
    host->wait_closed(options_.channel_drain_wait);
    host->close();
    runtime::set_control_route(nullptr);
  }

  // 4. Drain and stop the single writer.
  try {
    // Runs without a worker too, because start_locked starts the consumer even when the worker is
    // disabled.
    options_.persistence.stop_consumer();
  } catch (const std::exception& error) {
    VLOG_DEBUG(log, "停止持久化消费者失败（可忽略）: {}", vellumor::text::error_text(error));
  }

  if (process) {
    try {
      runtime::WorkerPidRecords::in_data_dir().forget(process->pid());
    } catch (const std::exception&) {
      // A stale record is checked against the process's start time later.
    }
  }
  {
    std::lock_guard lock(state_mu_);
    process_.reset();
    host_.reset();
  }
  if (is_windows()) runtime::cleanup_orphan_backend_processes(log);
}

// One lock spans both halves, so no other start or stop can slip in between; the _locked variants
// are used because the mutex cannot be taken twice. If the start throws, the caller gets the error
// with the old worker already stopped.
void AutopilotDaemonManager::restart() {
  std::lock_guard lifecycle(lifecycle_mu_);
  stop_locked();
  start_locked();
  VLOG_INFO(options_.logger, "守护进程已因配置变更重启");
}

void AutopilotDaemonManager::cleanup_orphans() {
  if (is_windows()) runtime::cleanup_orphan_backend_processes(options_.logger);
}

}  // namespace vellumor::interfaces
