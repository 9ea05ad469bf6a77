/*
 * Drives the backend child through start, readiness, restart and shutdown, as bodies for threads
 * that may block. The sequences share ManagedState: each takes the manager lock around its calls
 * to the manager and checks or sets the closing flag under it. Start and restart let go of the
 * lock before they poll the port, while shutdown keeps it until the child is gone, so that no
 * start can slip in between.
 */
#include "backend/backend_lifecycle.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "backend/app_handle.h"
#include "backend/backend_manager.h"
#include "platform/fatal.h"
#include "platform/log.h"
#include "platform/network_probe.h"

namespace vellumor::desktop {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClosingMessage = "程序正在退出，不再启动后端";

void pause_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// For the shutdown path, which can't go on without a manager; start and restart test for an empty
// slot themselves and return or log a message.
BackendManager& managed_manager(ManagedState& state) {
  if (!state.manager) platform::fatal("backend manager is not in the managed state");
  return *state.manager;
}

}  // namespace

std::optional<std::string> wait_until_ready(std::uint16_t port, const LifecycleTimings& timings) {
  // Both loops share this deadline. With the default 120 s, a port that opens after 100 s leaves
  // about 20 s for the health check. It is tested only between attempts, so the wait can overrun
  // by one attempt and one pause.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timings.ready_deadline_ms);
  const int deadline_seconds = timings.ready_deadline_ms / 1000;
  log::info(log::kBackendTarget, "⏳ 等待后端端口 {} 监听...", port);
  for (;;) {
    if (Clock::now() > deadline)
      return fmt::format("超时：后端在 {}s 内未开始监听端口", deadline_seconds);
    if (platform::tcp_connects(port, timings.connect_timeout_ms)) break;
    pause_ms(timings.retry_pause_ms);
  }
  log::info(log::kBackendTarget, "⏳ 等待 HTTP 健康检查...");
  for (;;) {
    if (Clock::now() > deadline)
      return fmt::format("超时：端口已监听但 HTTP 无响应 ({}s)", deadline_seconds);
    if (platform::http_request("GET", port, "/health", timings.health_timeout_ms).status == 200) {
      log::info(log::kBackendTarget, "✅ 后端健康检查通过！");
      return std::nullopt;
    }
    pause_ms(timings.retry_pause_ms);
  }
}

void run_backend_startup(ManagedState& state, const LifecycleTimings& timings) {
  std::uint16_t port = 0;
  {
    std::lock_guard lock(state.manager_mu);
    // The window may be closed before this thread gets the lock.
    std::variant<std::uint16_t, std::string> started = std::string(kClosingMessage);
    if (!state.closing && state.manager) started = state.manager->start();
    if (auto* failure = std::get_if<std::string>(&started)) {
      log::error(log::kAppTarget, "❌ 后端进程启动失败: {}", *failure);
      return;
    }
    // Only the port number leaves the locked block; the wait below needs nothing else from the
    // manager, so a shutdown can take the lock meanwhile.
    port = std::get<std::uint16_t>(started);
  }
  if (auto failure = wait_until_ready(port, timings)) {
    log::error(log::kAppTarget, "❌ 后端就绪超时或失败: {}（子进程端口 {}，请查 Vellumor 日志）",
               *failure, port);
  } else {
    log::info(log::kAppTarget, "✅ 后端已就绪，端口: {}", port);
  }
}

std::variant<std::uint16_t, std::string> restart_backend_sequence(ManagedState& state,
                                                                  const LifecycleTimings& timings) {
  // A restart that overlaps the close of the window must neither start a
  // backend behind the shutdown nor find the manager already discarded.
  {
    std::lock_guard lock(state.manager_mu);
    if (state.closing || !state.manager) return std::string(kClosingMessage);
    state.manager->stop();
  }
  // The lock is free during this pause, so the window may close and the manager may go. That is
  // why the block below repeats both checks and reaches the manager through `state` again.
  pause_ms(timings.restart_pause_ms);
  std::uint16_t port = 0;
  {
    std::lock_guard lock(state.manager_mu);
    if (state.closing || !state.manager) return std::string(kClosingMessage);
    auto started = state.manager->start();
    if (auto* failure = std::get_if<std::string>(&started)) return *failure;
    port = std::get<std::uint16_t>(started);
  }
  // A time-out here only reports: the child just started stays in the manager's slots until a
  // later stop or start.
  if (auto failure = wait_until_ready(port, timings)) return *failure;
  return port;
}

void request_graceful_shutdown(ManagedState& state, const LifecycleTimings& timings) {
  std::unique_lock lock(state.manager_mu);
  // Set before anything else, and under the lock, so a restart now in its pause or a start-up
  // still waiting for the lock finds it and starts nothing.
  state.closing = true;
  BackendManager& manager = managed_manager(state);
  const std::uint16_t port = manager.port();
  if (port != 0 && manager.is_running()) {
    auto outcome = platform::http_request("POST", port, "/internal/shutdown",
                                          timings.shutdown_request_timeout_ms, manager.api_token());
    if (outcome.status > 0 && outcome.status < 400) {
      log::info(log::kBackendTarget, "📤 已请求后端优雅关闭 (HTTP {})", outcome.status);
    } else {
      std::string reason =
          outcome.status > 0 ? fmt::format("HTTP {}", outcome.status) : outcome.error;
      log::warn(log::kBackendTarget, "优雅关闭 POST 失败（将等待超时后强杀）: {}", reason);
    }
  } else {
    log::info(log::kBackendTarget, "跳过后端优雅关闭（未运行或未分配端口）");
  }
  // The count begins after the request has returned, so time spent on the POST doesn't shorten the
  // time the backend has to exit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timings.graceful_exit_wait_ms);
  for (;;) {
    // An empty child slot ends the loop at once too, so closing without a backend costs no wait.
    if (manager.poll_child_exit() != BackendManager::ChildState::kRunning) break;
    if (Clock::now() > deadline) {
      log::warn(log::kBackendTarget, "优雅关闭超时，执行强杀");
      manager.stop();
      break;
    }
    pause_ms(timings.exit_poll_ms);
  }
  // Fetched while the lock still protects the manager; after the unlock the manager may be
  // discarded, but the app outlives it.
  AppHandle& app = manager.app();
  lock.unlock();
  app.request_exit(0);
}

}  // namespace vellumor::desktop
