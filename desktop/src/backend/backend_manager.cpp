/*
 * Owns the one backend child and its process group, and carries out launching, watching and
 * killing them. A start picks a port, then a program (the packaged one first, else a build), then
 * the folders and environment, and fills the slots only once the launch has succeeded. Stop and
 * the destructor empty the child and group slots again, while polling reaps a child that ended by
 * itself. Callers serialise start and stop with the manager lock; the slot locks cover only the
 * short reads and moves.
 */
#include "backend/backend_manager.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "backend/app_handle.h"
#include "backend/backend_discovery.h"
#include "backend/backend_environment.h"
#include "backend/backend_paths.h"
#include "platform/fatal.h"
#include "platform/log.h"
#include "platform/network_probe.h"

namespace vellumor::desktop {

namespace fs = std::filesystem;

namespace {

// Tells the Hugging Face libraries to work from local files and not contact the hub; start copies
// this list and adds the variables of the single launch to it.
const EnvAdditions kOfflineSwitches = {
    {"HF_HUB_OFFLINE", "1"}, {"TRANSFORMERS_OFFLINE", "1"}, {"HF_DATASETS_OFFLINE", "1"}};

constexpr const char* kNothingToRun =
    "未找到 vellumor-backend，也未找到开发构建的后端。发布版请将 vellumor-backend 与 vellumor "
    "放在同一目录；"
    "开发请先构建后端（cmake --build build）";

}  // namespace

namespace {

// 32 bytes from the kernel's random source as 64 hexadecimal characters.
std::string random_api_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled` until all 32 are there.
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) platform::fatal("getrandom failed: cannot make the backend's API token");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xaf becomes "af".
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0x0f];
  }
  return token;
}

}  // namespace

BackendManager::BackendManager(AppHandle& app, fs::path project_root)
    : app_(app), project_root_(std::move(project_root)), api_token_(random_api_token()) {}

BackendManager::~BackendManager() { stop(); }

std::variant<std::uint16_t, std::string> BackendManager::start() {
  auto chosen = platform::choose_port(first_backend_port(), kBackendPortCount);
  if (!chosen) return std::string("无法分配空闲端口");
  const std::uint16_t port = *chosen;
  log::info(log::kBackendTarget, "🔌 分配端口: {}", port);

  platform::LaunchRequest request;
  request.args = {std::to_string(port)};
  EnvAdditions additions = kOfflineSwitches;
  if (auto packaged = locate_backend_executable(app_)) {
    // A bare file name has no folder that could serve as the child's working directory.
    if (!packaged->has_parent_path()) return std::string("冻结后端路径无效");
    log::info(log::kBackendTarget, "📦 启动冻结后端: {}", packaged->string());
    request.program = *packaged;
    request.working_dir = packaged->parent_path();
  } else {
    auto build = find_backend_build(project_root_, app_.resource_dir());
    if (!build) return std::string(kNothingToRun);
    log::info(log::kBackendTarget, "🛠️ 启动开发构建后端: {}", build->string());
    // Made absolute because the child gets a working directory of its own, against which a
    // relative path could point elsewhere.
    request.program = fs::absolute(*build);
    request.working_dir = project_root_;
  }

  auto app_data = app_.app_data_dir();
  if (auto* failure = std::get_if<std::string>(&app_data))
    return fmt::format("无法解析 app_data_dir: {}", *failure);
  const fs::path data_dir = std::get<fs::path>(app_data) / "data";
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fmt::format("无法创建数据目录 {}: {}", data_dir.string(), error.message());
  log::info(log::kBackendTarget,
            "📁 注入 VELLUMOR_PROD_DATA_DIR={}（同时设置旧名 DRAFTWELL_PROD_DATA_DIR 以兼容）",
            data_dir.string());
  // Both names carry the same path, so a backend that reads either one finds the same data folder.
  additions.emplace_back("VELLUMOR_PROD_DATA_DIR", data_dir.string());
  additions.emplace_back("DRAFTWELL_PROD_DATA_DIR", data_dir.string());
  const fs::path log_dir = data_dir / "logs";
  fs::create_directories(log_dir, error);
  if (error) return fmt::format("无法创建日志目录 {}: {}", log_dir.string(), error.message());
  additions.emplace_back("LOG_FILE", (log_dir / "vellumor.log").string());
  additions.emplace_back("VELLUMOR_API_TOKEN", api_token_);
  // The additions win over inherited variables, so a data folder or token set in the desktop
  // program's own environment doesn't reach the child.
  request.environment = build_child_environment(current_environment(), additions);

  auto launched = platform::launch_supervised(request);
  if (auto* failure = std::get_if<std::string>(&launched)) return *failure;
  auto& started = std::get<platform::LaunchedChild>(launched);
  {
    // Nothing before this point touches the slots, which is how a failed start leaves them as they
    // were.
    std::lock_guard lock(group_mu_);
    // The earlier group goes down with its handle, as a replaced job would.
    if (group_) group_->kill_all();
    group_ = std::move(started.group);
  }
  log::info(log::kBackendTarget, "🔗 已将后端子进程纳入独立进程组（父进程退出即终止）");
  log::info(log::kBackendTarget, "▶️  后端子进程已启动 (PID={})", started.child->pid());
  // Must come before the child moves into its slot, since `started.child` is empty afterwards.
  // Without a reader a full pipe would block the backend in its next write.
  spawn_output_drains(*started.child);
  {
    std::lock_guard lock(child_mu_);
    child_ = std::move(started.child);
  }
  {
    // Set last, so port() goes on giving the earlier port until the new child is in place.
    std::lock_guard lock(port_mu_);
    port_ = port;
  }
  return port;
}

void BackendManager::stop() {
  std::unique_ptr<platform::ProcessGroup> group;
  {
    std::lock_guard lock(group_mu_);
    // The handle is moved out under the lock and killed outside it, so the slot lock is never held
    // during the slow part. A second stop finds null in both slots and does nothing.
    group = std::move(group_);
  }
  if (group && group->leader_alive()) {
    log::info(log::kBackendTarget, "🛑 终止后端进程组 (PGID={})...", group->id());
    group->kill_all();
  }
  std::unique_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(child_mu_);
    child = std::move(child_);
  }
  if (child) {
    log::info(log::kBackendTarget, "🛑 正在强杀后端进程...");
    child->kill();
    // Waiting after the kill means stop returns only when the process has ended, so a restart
    // doesn't overlap it.
    child->wait();
    log::info(log::kBackendTarget, "✅ 后端进程已终止");
  }
}

std::uint16_t BackendManager::port() const {
  std::lock_guard lock(port_mu_);
  return port_;
}

bool BackendManager::is_running() {
  std::lock_guard lock(child_mu_);
  // Leaves the slot filled even when the child has exited; only poll_child_exit, stop or the next
  // start changes it.
  return child_ != nullptr && !child_->try_wait().has_value();
}

BackendManager::ChildState BackendManager::poll_child_exit() {
  std::lock_guard lock(child_mu_);
  if (!child_) {
    log::info(log::kBackendTarget, "后端子进程已释放");
    return ChildState::kReleased;
  }
  std::string error;
  std::optional<int> status = child_->try_wait(&error);
  if (!error.empty()) log::warn(log::kBackendTarget, "try_wait: {}", error);
  // A failed query is logged above and, with no status, counts as still running, so the shutdown
  // loop keeps polling until its deadline.
  if (!status) return ChildState::kRunning;
  log::info(log::kBackendTarget, "✅ 后端已退出: {}", platform::describe_wait_status(*status));
  // With the slot empty, the next poll answers kReleased and a later stop has no child left to
  // kill.
  child_.reset();
  return ChildState::kExited;
}

void spawn_output_drains(platform::ChildProcess& child) {
  platform::drain_in_background(child.take_stdout());
  platform::drain_in_background(child.take_stderr());
}

}  // namespace vellumor::desktop
