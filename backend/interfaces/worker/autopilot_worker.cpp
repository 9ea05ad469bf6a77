#include "interfaces/worker/autopilot_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/text/whole_message.h"
#include "infrastructure/llm/trace/gateway_trace_recorder.h"
#include "infrastructure/logging/log_levels.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/runtime/channel/pipe_transport.h"
#include "infrastructure/runtime/publisher/state_publisher.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "infrastructure/runtime/worker/log_forwarding.h"
#include "infrastructure/runtime/worker/parent_link.h"
#include "infrastructure/runtime/worker/worker_daemon.h"
#include "interfaces/worker/daemon_composition.h"

namespace vellumor::interfaces {

namespace {

constexpr const char* kWorkerLoggerName = "interfaces.worker.autopilot_worker";
constexpr const char* kProcessName = "AutopilotDaemon";  // 15 bytes: the most a process name holds
constexpr auto kPauseAfterError = std::chrono::seconds(10);

auto autopilot_worker_log() {
  static auto log = logging::get_logger(kWorkerLoggerName);
  return log;
}

std::chrono::milliseconds poll_interval(const runtime::WorkerDaemon& daemon) {
  return std::chrono::milliseconds(static_cast<long long>(daemon.poll_interval_seconds() * 1000.0));
}

// One pass of the loop: signals, heartbeat, one step per active novel.
void run_pass(runtime::WorkerDaemon& daemon, runtime::StopEvent& stop) {
  try {
    runtime::streaming_bus().consume_stop_signals();
  } catch (const std::exception&) {
    // The flags were applied on arrival; the inbox is only housekeeping.
  }
  try {
    runtime::get_shared_state_repository()->update_daemon_heartbeat();
    daemon.write_daemon_heartbeat();
  } catch (const std::exception&) {
    // A missed heartbeat only makes the worker look idle for a moment.
  }
  for (const std::string& novel_id : daemon.get_active_novels()) {
    if (stop.is_set()) return;
    daemon.process_novel(novel_id);
  }
}

// Waits the poll interval, or less: a start signal only makes the next pass
// come sooner (the started novel is found by its stored status either way).
// `starts_seen` is the count taken before the pass, so a start that came
// during the pass also shortens the wait.
void wait_between_passes(runtime::StopEvent& stop, std::chrono::milliseconds interval,
                         std::uint64_t starts_seen) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + interval;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (stop.wait_for(std::min(left, kSlice))) return;
    if (runtime::start_signals_received() != starts_seen) return;
  }
}

// Moves `fd` above the standard descriptors and points `fd` at /dev/null, so
// a stray write to the standard stream cannot corrupt the channel.
int take_descriptor(int fd, int null_flags) {
  int taken = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int null_fd = ::open("/dev/null", null_flags | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
  return taken;
}

int parse_log_level_argument(int argc, char** argv) {
  constexpr std::string_view kPrefix = "--log-level=";
  for (int index = 1; index < argc; ++index) {
    std::string_view arg = argv[index];
    if (arg.substr(0, kPrefix.size()) == kPrefix) {
      try {
        return logging::parse_log_level(
            std::optional<std::string_view>(arg.substr(kPrefix.size())));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return logging::kInfo;
}

}  // namespace

int run_autopilot_daemon_process(runtime::ParentLink& link, const DaemonBuilder& build) {
  auto log = autopilot_worker_log();
  runtime::StopEvent& stop = link.stop_event();

  runtime::inject_stream_queue(link.stream_relay());
  // Signals the worker itself publishes reach its own flags.
  runtime::set_control_route([](const runtime::ControlSignal& signal) {
    runtime::deliver_control_signal(signal);
    return true;
  });
  VLOG_INFO(log, "守护进程：流式队列已注入");

  try {
    runtime::install_shared_state(link.shared_dict());
    runtime::inject_shared_dict(link.shared_dict());
    VLOG_INFO(log, "守护进程：共享状态字典已注入");
    runtime::get_state_publisher();
    VLOG_INFO(log, "守护进程：状态发布器已初始化");
  } catch (const std::exception& error) {
    VLOG_WARN(log, "共享状态注入失败（可忽略）: {}", vellumor::text::error_text(error));
  }

  try {
    persistence::inject_persistence_queue(link.command_channel());
    VLOG_INFO(log, "守护进程：持久化队列已注入");
  } catch (const std::exception& error) {
    VLOG_WARN(log, "持久化队列注入失败（可忽略）: {}", vellumor::text::error_text(error));
  }

  try {
    runtime::inject_novel_stop_events();
  } catch (const std::exception& error) {
    VLOG_DEBUG(log, "小说停止信号模块初始化失败（可忽略）: {}", vellumor::text::error_text(error));
  }

  std::unique_ptr<runtime::WorkerDaemon> daemon;
  try {
    daemon = build();
  } catch (const std::exception& error) {
    if (stop.is_set()) {
      VLOG_INFO(log, "守护进程收到停止信号，正常退出");
    } else {
      VLOG_ERROR(log, "守护进程初始化失败: {}", vellumor::text::error_text(error));
    }
    VLOG_INFO(log, "守护进程已停止");
    return stop.is_set() ? 0 : 1;
  }
  VLOG_INFO(log, "守护进程已启动（独立进程），开始轮询...");

  while (!stop.is_set()) {
    try {
      const std::uint64_t starts_seen = runtime::start_signals_received();
      run_pass(*daemon, stop);
      wait_between_passes(stop, poll_interval(*daemon), starts_seen);
    } catch (const std::exception& error) {
      if (stop.is_set()) {
        VLOG_INFO(log, "守护进程在停止/热重载期间中断，正常退出");
        break;
      }
      VLOG_ERROR(log, "守护进程异常: {}", vellumor::text::error_text(error));
      stop.wait_for(kPauseAfterError);
    }
  }
  daemon.reset();
  VLOG_INFO(log, "守护进程已停止");
  return 0;
}

int run_worker_from_command_line(int argc, char** argv) {
  ::prctl(PR_SET_NAME, kProcessName);
  // Also armed here, whoever started this process: the worker never outlives
  // its parent.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent == 1 || ::getppid() != parent) return 0;
  // Ctrl+C in a terminal reaches the whole process group; the backend stops
  // the worker in its own order.
  ::signal(SIGINT, SIG_IGN);
  // SIGTERM (the backend's second step, or a signal to the whole group) ends
  // the worker like the stop event: after the current step. Blocked here,
  // before any thread exists, so only the waiting thread below receives it.
  sigset_t terminate_signal;
  sigemptyset(&terminate_signal);
  sigaddset(&terminate_signal, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &terminate_signal, nullptr);

  const int level = parse_log_level_argument(argc, argv);
  const int channel_in = take_descriptor(STDIN_FILENO, O_RDONLY);
  const int channel_out = take_descriptor(STDOUT_FILENO, O_WRONLY);
  if (channel_in < 0 || channel_out < 0) return 1;

  int exit_code = 0;
  {
    runtime::ParentLink link(std::make_unique<runtime::PipeTransport>(channel_in, channel_out));
    link.start();
    std::thread([&link, terminate_signal] {
      int received = 0;
      if (::sigwait(&terminate_signal, &received) == 0) link.stop_event().set();
    }).detach();
    logging::setup_logging(level, "");
    runtime::install_log_forwarding(link.endpoint());
    // The worker's prompt renders are traced like the backend's own.
    infrastructure::prompts::set_prompt_gateway_recorder(&llm::gateway_trace_recorder());
    // Every record now reaches the backend, which prints it too: the
    // worker's own console copy would only double each line.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDERR_FILENO);
      ::close(null_fd);
    }
    exit_code = run_autopilot_daemon_process(link, build_daemon);
    // The last lines ("守护进程已停止") reach the backend before the channel ends.
    runtime::finish_log_forwarding(std::chrono::seconds(2));
    link.close();
  }
  return exit_code;
}

}  // namespace vellumor::interfaces
